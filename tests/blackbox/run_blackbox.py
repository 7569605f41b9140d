#!/usr/bin/env python3
"""Black-box cases for the real orvane binary. Usage:

  run_blackbox.py --orvane build/orvane --build-dir build GROUP

GROUP "cli" runs the binary directly; the "setup-*" groups run it on its real
fixed paths inside private mount and UTS namespaces against the stand-ins.
Prints one line per case and "N passed, N failed"; exits 125 when this
machine cannot make a namespace (never under CI=true, where that fails).
"""
import argparse
import base64
import concurrent.futures
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (SUCCESS_INFO, TEMPLATE, TOKEN, Sandbox, StandIn, certs_dir, host_snapshot,  # noqa: E402
                     info_lines, namespaces_work, run_plain)

CASES = {}


def case(group):
    def register(fn):
        CASES.setdefault(group, []).append(fn)
        return fn
    return register


def eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


VERSION = b"Version: \n"
BANNER = b"Zelmora Orvane\nUsage: orvane [options]\n\n"
LISTING = (b"  -action string\n    \tThe action you wish the installer to perform\n"
           b"  -helper\n    \tTurn on verbose output\n"
           b"  -name string\n    \tSet a friendly name for the agent\n"
           b"  -sid int\n    \tThe Zelmora identifier for the server\n"
           b"  -threat-response\n    \tEnable Threat Response\n"
           b"  -token string\n    \tApplication token from MyZelmora\n"
           b"  -type string\n    \tDefine if this is a Zelmora hosted server (Internal) or External "
           b"(default \"External\")\n")
PLAIN_FATAL = re.compile(rb'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=fatal '
                         rb'msg="An invalid action was provided"\n$')


# ---------------------------------------------------------------- command line

@case("cli")
def no_arguments(ctx):
    r = run_plain(ctx.orvane, [])
    eq(r.rc, 1, "exit status")
    eq(r.out, VERSION, "stdout")
    check(PLAIN_FATAL.match(r.err), "stderr %r" % r.err)


@case("cli")
def invalid_action_forms(ctx):
    for args in (["-action", "SETUP-AGENT"], ["-helper", "-action", "nope"],
                 ["-threat-response", "false", "-action", "setup-agent"]):
        r = run_plain(ctx.orvane, args)
        eq(r.rc, 1, "exit status for %s" % args)
        eq(r.out, VERSION, "stdout for %s" % args)
        check(PLAIN_FATAL.match(r.err), "stderr for %s: %r" % (args, r.err))


@case("cli")
def invalid_action_on_a_terminal(ctx):
    r = run_plain(ctx.orvane, ["-helper"], tty=True)
    eq(r.rc, 1, "exit status")
    eq(r.out, VERSION, "stdout")
    eq(r.err, b"\x1b[31mFATA\x1b[0m[0000] An invalid action was provided               \n", "stderr")


@case("cli")
def help_requests(ctx):
    for flag in ("-h", "-help", "--help", "-h=1", "--help="):
        r = run_plain(ctx.orvane, [flag, "-action", "setup-agent"])
        eq((r.rc, r.out, r.err), (2, VERSION + BANNER, LISTING), flag)


@case("cli")
def command_line_errors(ctx):
    cases = [
        (["--x=1"], b"flag provided but not defined: -x"),
        (["-H"], b"flag provided but not defined: -H"),
        (["---x"], b"bad flag syntax: ---x"),
        (["-=x"], b"bad flag syntax: -=x"),
        (["-token"], b"flag needs an argument: -token"),
        (["-action", "setup-agent", "-sid"], b"flag needs an argument: -sid"),
        (["-sid", "12abc"], b'invalid value "12abc" for flag -sid: parse error'),
        (["-sid", "9223372036854775808"], b'invalid value "9223372036854775808" for flag -sid: value out of range'),
        (["-helper=maybe"], b'invalid boolean value "maybe" for -helper: parse error'),
        (["-threat-response=\t"], b'invalid boolean value "\\t" for -threat-response: parse error'),
    ]
    for args, message in cases:
        r = run_plain(ctx.orvane, args)
        eq((r.rc, r.out, r.err), (2, VERSION + BANNER, message + b"\n" + LISTING), str(args))


@case("cli")
def streams_keep_program_order_on_one_pipe(ctx):
    r = subprocess.run(harness.RUNNER + [ctx.orvane, "--bogus"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    eq(r.stdout, VERSION + b"flag provided but not defined: -bogus\n" + BANNER + LISTING, "combined output")


# ---------------------------------------------------------------- setup helpers

class Run:
    """A sandbox with its own stand-in, closed when the case ends."""

    def __init__(self, ctx, **sandbox_args):
        self.ctx = ctx
        self.cleanups = []
        self.extra_env = {}
        self.standin = StandIn(ctx.certs)
        try:
            self.box = Sandbox(ctx.certs, self.standin, **sandbox_args)
        except Exception:
            self.standin.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        for cleanup in reversed(self.cleanups):
            cleanup()
        if exc_type is None:
            self.box.close()
        else:
            # A failed case keeps its sandbox (fixtures, tool calls, outputs).
            print("kept the failed case's sandbox: %s" % self.box.dir, flush=True)
        self.standin.close()

    def run(self, *args, env=None):
        r = self.box.run(self.ctx.orvane, list(args), env=env)
        check(TOKEN.encode() not in r.out + r.err, "the token was printed: %r" % r)
        return r


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def setup_args(*extra, token=TOKEN):
    return ["-action", "setup-agent", "-token", token] + list(extra)


def targets(requests):
    return [(r["method"], r["target"]) for r in requests]


def our_headers(request):
    skip = {"Host", "Accept", "Accept-Encoding", "Content-Length"}
    return [[n, v] for n, v in request["headers"] if n not in skip]


# The info lines of a run, each list through the step that fails.
CHECKING = ["Checking connections"]
CHECKED = CHECKING + ["Connection checks successful"]
REGISTERED = CHECKED + ["Registering the Orvane Agent"]
CONFIGURING = REGISTERED + ["Orvane Agent registered successfully", "Writing the Orvane Agent config file"]
LINKING = CONFIGURING + ["Orvane Agent config file written successfully", "Linking the Orvane Agent to the manager"]
STARTING = LINKING + ["Orvane Agent linked successfully", "Starting the Orvane Agent..."]
WAITED = STARTING + ["Orvane Agent started successfully", "Gathering data to apply groups to the Orvane Agent"]


# ---------------------------------------------------------------- full runs

@case("setup-success")
def traced_successful_run(ctx):
    with Run(ctx) as t:
        check_successful_run(t, t.run(*setup_args("-threat-response")))


def old_kernel_launcher(ctx):
    exe = os.path.join(ctx.build_dir, "old_kernel")
    if not os.path.exists(exe):
        tmp = "%s.%d.tmp" % (exe, os.getpid())
        subprocess.run(["gcc", "-static", "-O2", "-o", tmp, os.path.join(harness.HERE, "old_kernel.c")], check=True)
        os.replace(tmp, exe)
    return exe


@case("setup-success")
def enrols_on_centos_7s_kernel(ctx):
    """Under a filter that makes every system call added since Linux 3.10
    fail with ENOSYS, and an old uname release, the run is the same byte for
    byte: nothing the installer does needs a newer kernel, and OpenSSL seeds
    itself without getrandom. The Wazuh stand-ins run under the filter too;
    they record that they did, so a fault of theirs shows as theirs."""
    if os.uname().machine != "x86_64" or harness.RUNNER:
        return
    with Run(ctx) as t:
        r = t.box.run(old_kernel_launcher(ctx), [ctx.orvane] + setup_args("-threat-response"))
        check(TOKEN.encode() not in r.out + r.err, "the token was printed")
        check_successful_run(t, r)
        calls = t.box.calls()
        eq([(c["tool"], c["fds"]) for c in calls], [(c["tool"], [0, 1, 2]) for c in calls],
           "the tools get descriptors 0 to 2 only")
        check(all(c["release"].startswith("2.6.") for c in calls), "the tools ran under the old kernel's uname")


def check_successful_run(t, r):
    eq(r.rc, 0, "exit status\n%r" % r)
    eq(r.out, VERSION, "stdout")
    eq(r.err, info_lines(SUCCESS_INFO), "stderr")
    reqs = t.standin.requests()
    agent_id = "agt-0001"
    eq(targets(reqs), [("GET", "/ping"), ("POST", "/v1/agents"),
                       ("GET", "/v1/agents/%s?linking_key=true" % agent_id),
                       ("POST", "/v1/agents/%s/groups" % agent_id), ("PATCH", "/v1/agents/%s" % agent_id)],
       "requests")
    eq(reqs[1]["body"], '{"hardware_id":"0123456789abcdef0123456789abcdef","threat_response":true,'
                        '"friendly_name":"web-01","hosting_type":"External","os":"Linux","sid":0}', "register body")
    eq(reqs[3]["body"], '{"groups":["default","RHEL-CentOS","ThreatResponseAgents"]}', "groups body")
    eq(reqs[4]["body"], '{"status":"Completed"}', "status body")
    eq(our_headers(reqs[0]), [["X-Consumer-Custom-Id", "1-1"], ["X-Consumer-Groups", "orvane.read"]], "ping")
    eq(our_headers(reqs[2]), [["Content-Type", "application/json"], ["X-Consumer-Custom-Id", "1-1"],
                              ["X-Consumer-Groups", "orvane.read"]], "lookup headers")
    for i in (1, 3, 4):
        eq(our_headers(reqs[i]), [["Content-Type", "application/json"], ["X-Consumer-Custom-Id", "1-1"],
                                  ["X-Consumer-Groups", "orvane.write"]], "write headers %d" % i)
    stats = t.standin.stats()
    eq(stats["collector"], {"connections": 1, "bytes": 0}, "collector")
    eq(stats["connections"], 1, "one API connection for the whole run")
    key = stats["agents"][agent_id]["linking_key"]
    calls = t.box.calls()
    eq([(c["tool"], c["argv"], c.get("stdin")) for c in calls],
       [("manage_agents", ["-i", key], "y"), ("ossec-control", ["start"], None),
        ("ossec-control", ["restart"], None)], "tool runs")
    gap = calls[2]["time"] - calls[1]["time"]
    check(29.5 <= gap <= 40, "start to restart took %.1f s" % gap)
    eq(t.box.read("ossec/etc/client.keys"), base64.b64decode(key) + b"\n", "imported key")
    eq(t.box.read("ossec/var/run/agent.state"), b"start\nrestart\n", "agent state")
    eq(t.box.read("ossec/etc/ossec.conf"),
       TEMPLATE.replace(b"WAZUH_HOST", b"127.0.0.1").replace(b"WAZUH_PORT", str(t.standin.collector_port).encode()),
       "agent configuration")
    eq(os.stat(t.box.path("ossec/etc/ossec.conf")).st_mode & 0o777, 0o644, "configuration mode")


SHIPPED_TEMPLATE = os.path.join(harness.SOURCE, "packaging", "agent.conf")


@case("setup-success")
def shipped_template_makes_the_agent_watch_the_host(ctx):
    """The packaged template renders to well-formed XML with one manager
    address and port, and sets up what a Linux server needs watched. The run
    has SSLKEYLOGFILE set: no TLS key log may appear, and nothing else
    changes."""
    import xml.etree.ElementTree as ET
    with open(SHIPPED_TEMPLATE, "rb") as f:
        template = f.read()
    with Run(ctx, template=template) as t:
        keylog = t.box.path("tls-keys.log")
        r = t.run(*setup_args(), env={"SSLKEYLOGFILE": keylog})
        eq((r.rc, r.out, r.err), (0, VERSION, info_lines(SUCCESS_INFO)), "run")
        check(not os.path.exists(keylog), "a TLS key log was written")
        rendered = t.box.read("ossec/etc/ossec.conf")
        port = str(t.standin.collector_port).encode()
        eq(rendered, template.replace(b"WAZUH_HOST", b"127.0.0.1").replace(b"WAZUH_PORT", port), "rendered")
        root = ET.fromstring(rendered)
        eq(root.tag, "ossec_config", "root element")
        eq([e.text for e in root.iter("address")], ["127.0.0.1"], "manager addresses")
        eq([e.text for e in root.iter("port")], [port.decode()], "manager ports")
        eq(rendered.count(b"127.0.0.1"), 1, "the address appears once")
        check(b"WAZUH_" not in rendered, "a placeholder is left")

        def one(path):
            found = root.findall(path)
            eq(len(found), 1, path)
            return found[0]
        watched = ",".join(d.text for d in one("syscheck").findall("directories")).split(",")
        sections = [
            ("file integrity monitoring on", one("syscheck/disabled").text, "no"),
            ("its directories", sorted(watched), sorted(["/etc", "/usr/bin", "/usr/sbin", "/bin", "/sbin", "/boot"])),
            ("/etc in real time", [d.get("realtime") for d in root.findall("syscheck/directories")
                                   if d.text == "/etc"], ["yes"]),
            ("a scan frequency", int(one("syscheck/frequency").text) > 0, True),
            ("ignores", len(root.findall("syscheck/ignore")) > 0, True),
            ("rootcheck on", one("rootcheck/disabled").text, "no"),
            ("security configuration assessment on", one("sca/enabled").text, "yes"),
            ("system inventory on", one("wodle[@name='syscollector']/disabled").text, "no"),
            ("log files", sorted(e.text for e in root.findall("localfile/location")),
             sorted(["/var/log/syslog", "/var/log/auth.log", "/var/log/dpkg.log", "/var/log/messages",
                     "/var/log/secure", "/var/log/yum.log", "/var/log/dnf.log", "/var/log/audit/audit.log"])),
            ("active response left to the agent", root.findall("active-response"), []),
        ]
        for what, actual, expected in sections:
            eq(actual, expected, what)


@case("setup-success")
def ubuntu_with_sid_and_name_in_production(ctx):
    with Run(ctx, os_release=b"NAME=Ubuntu\nID=ubuntu\n") as t:
        yaml = ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\nwazuh_config_path: /var/ossec/etc/ossec.conf\n"
                "environment: production\n" % (t.standin.api_url, t.standin.collector_port))
        t.box.write("opt-orvane/orvane.yml", yaml.encode())
        r = t.run(*setup_args("-sid", "0x10", "-type", "External", "-name", " My <Server> & co "))
        eq(r.rc, 0, "exit status\n%r" % r)
        reqs = t.standin.requests()
        eq(reqs[1]["body"], '{"hardware_id":"0123456789abcdef0123456789abcdef","threat_response":false,'
                            '"friendly_name":" My \\u003cServer\\u003e \\u0026 co ","hosting_type":"Internal",'
                            '"os":"Linux","sid":16}', "register body")
        eq(reqs[3]["body"], '{"groups":["default","ubuntu-debian"]}', "groups body")
        for req in reqs:
            eq(our_headers(req)[-1], ["Authorization", TOKEN], "token sent as is")
            check(not any(n.startswith("X-Consumer") for n, _ in req["headers"]), "no consumer headers")


@case("setup-success")
def wazuh_4_agents_have_wazuh_control(ctx):
    """Since Wazuh 4.2 the control tool is wazuh-control: it runs in place of
    a missing ossec-control, with no new line in the output."""
    with Run(ctx) as t:
        os.rename(t.box.path("ossec/bin/ossec-control"), t.box.path("ossec/bin/wazuh-control"))
        r = t.run(*setup_args("-helper"))
        eq((r.rc, r.out, r.err), (0, VERSION, info_lines(SUCCESS_INFO)), "run")
        eq([(c["tool"], c["argv"]) for c in t.box.calls()][1:],
           [("wazuh-control", ["start"]), ("wazuh-control", ["restart"])], "tool runs")


# ---------------------------------------------------------------- trust store

def ca_hash(pem_path):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem_path], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()


# Each distribution's layout, alone in the sandbox's /etc: (name, files
# holding the stand-in's CA, a hashed directory, environment).
TRUST_LAYOUTS = [
    ("debian", ["ssl/certs/ca-certificates.crt"], None, {}),
    ("rhel", ["pki/tls/certs/ca-bundle.crt"], None, {}),
    ("suse", ["ssl/ca-bundle.pem"], None, {}),
    ("rhel7-extracted", ["pki/ca-trust/extracted/pem/tls-ca-bundle.pem"], None, {}),
    ("alpine", ["ssl/cert.pem"], None, {}),
    ("debian-hashed-directory", [], "ssl/certs", {}),
    ("ssl-cert-file", ["custom/roots.pem"], None, {"SSL_CERT_FILE": "/etc/custom/roots.pem"}),
    ("ssl-cert-dir", [], "custom/hashed", {"SSL_CERT_DIR": "/etc/custom/hashed"}),
    ("none", [], None, {}),
]


def make_etc(box, ca_pem, files, hashed_dir, hosts=b"127.0.0.1 localhost\n"):
    """A minimal /etc for the sandbox: what the installer reads, and the trust
    store only where the layout puts it."""
    with open(ca_pem, "rb") as f:
        ca = f.read()
    box.write("etc/os-release", b'NAME="CentOS Linux"\nID="centos"\n')
    box.write("etc/machine-id", b"fedcba9876543210fedcba9876543210\n")
    box.write("etc/hosts", hosts)
    box.write("etc/resolv.conf", b"nameserver 127.0.0.1\n")
    if os.path.exists("/etc/ld.so.cache"):  # the development build's shared libraries
        with open("/etc/ld.so.cache", "rb") as f:
            box.write("etc/ld.so.cache", f.read())
    for rel in files:
        box.write(os.path.join("etc", rel), ca)
    if hashed_dir:
        box.write(os.path.join("etc", hashed_dir, ca_hash(ca_pem) + ".0"), ca)
    os.remove(box.path("ca-certificates.crt"))


def trust_case(name, files, hashed_dir, env):
    def run_case(ctx):
        with Run(ctx) as t:
            make_etc(t.box, os.path.join(ctx.certs, "ca.pem"), files, hashed_dir)
            # Registration is refused, so the run ends right after a ping that
            # had to pass TLS verification.
            t.standin.script([{"path": "/v1/agents", "status": "402 Payment Required", "times": 0}])
            r = t.run(*setup_args("-helper"), env=env)
            if name == "none":
                eq(r.rc, 1, "exit status\n%r" % r)
                check(r.err.endswith(b"[fatal] Unable to connect to the installation API\n"), "fatal line: %r" % r)
                check(b"no trust store found (looked at /etc/ssl/certs/ca-certificates.crt, "
                      b"/etc/pki/tls/certs/ca-bundle.crt" in r.err, "where it looked: %r" % r)
                eq(t.standin.requests(), [], "nothing sent")
            else:
                check(r.err.endswith(b"[fatal] Failed to register the Orvane Agent\n"), "past the ping: %r" % r)
                eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "requests")
    run_case.__name__ = "trust_store_" + name.replace("-", "_")
    return run_case


for _layout in TRUST_LAYOUTS:
    case("trust-store")(trust_case(*_layout))


# ---------------------------------------------------------------- bare root

@case("bare-root")
def release_binary_in_a_bare_root(ctx):
    """Only the binary and the files it reads, run with chroot: it resolves
    host names from /etc/hosts with no NSS module, finds the trust store at
    the RHEL path and passes TLS verification."""
    with Run(ctx) as t:
        root = t.box.path("root")
        os.makedirs(root)
        shutil.copy2(ctx.orvane, os.path.join(root, "orvane"))
        with open(os.path.join(ctx.certs, "ca.pem"), "rb") as f:
            ca = f.read()
        files = {
            "etc/hosts": b"127.0.0.1 localhost\n127.0.0.1 api.orvane.test logs.orvane.test\n",
            "etc/resolv.conf": b"nameserver 127.0.0.1\n",
            "etc/os-release": b'NAME="CentOS Linux"\nID="centos"\n',
            "etc/machine-id": b"fedcba9876543210fedcba9876543210\n",
            "etc/pki/tls/certs/ca-bundle.crt": ca,
            "opt/orvane/orvane.yml": ("api_url: https://api.orvane.test:%d/\nlog_url: logs.orvane.test\n"
                                      "log_port: %d\nwazuh_config_path: /var/ossec/etc/ossec.conf\n"
                                      % (t.standin.api_port, t.standin.collector_port)).encode(),
            "opt/orvane/templates/wazuh/agent.conf": TEMPLATE,
            "var/ossec/etc/ossec.conf": b"old\n",
        }
        for rel, data in files.items():
            t.box.write(os.path.join("root", rel), data)
        os.makedirs(os.path.join(root, "var/ossec/bin"))
        r = subprocess.run(["/usr/sbin/chroot", root, "/orvane"] + setup_args("-helper"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120, env={})
        # Everything up to the Wazuh tools, which a bare root does not have.
        eq(r.returncode, 1, "exit status: %r" % (r,))
        check(r.stderr.startswith(info_lines(LINKING)), "stderr: %r" % r.stderr)
        check(r.stderr.endswith(b"[fatal] Failed to link the Orvane Agent to the manager\n"), "stderr: %r" % r.stderr)
        eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents"),
                                           ("GET", "/v1/agents/agt-0001?linking_key=true"),
                                           ("PATCH", "/v1/agents/agt-0001")], "requests")
        eq(t.standin.stats()["collector"]["connections"], 1, "log collector reached by name")
        with open(os.path.join(root, "var/ossec/etc/ossec.conf"), "rb") as f:
            eq(f.read(), TEMPLATE.replace(b"WAZUH_HOST", b"logs.orvane.test")
               .replace(b"WAZUH_PORT", str(t.standin.collector_port).encode()), "configuration written")


# ---------------------------------------------------------------- fault matrix

FAULT_RESULTS = []


def peak_rss_launcher(ctx):
    exe = os.path.join(ctx.build_dir, "peak_rss")
    if not os.path.exists(exe):
        tmp = "%s.%d.tmp" % (exe, os.getpid())
        subprocess.run(["gcc", "-static", "-Os", "-o", tmp, os.path.join(harness.SOURCE, "bench", "peak_rss.c")],
                       check=True)
        os.replace(tmp, exe)
    return exe


def leftover_processes(marker):
    """Processes that still carry the case's marker in their environment."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def silent(rule):
    return dict(rule, no_answer=90)


def reset(rule):
    return dict(rule, reset=True)


PING = {"path": "/ping"}
REGISTER = {"method": "POST", "path": "/v1/agents"}
LOOKUP = {"prefix": "/v1/agents/agt-0001?"}
GROUPS = {"path": "/v1/agents/agt-0001/groups"}
STATUS = {"method": "PATCH", "path": "/v1/agents/agt-0001"}

FATAL_API = "[fatal] Unable to connect to the installation API"
FATAL_REGISTER = "[fatal] Failed to register the Orvane Agent"
FATAL_LOOKUP = "[fatal] Failed to retrieve the Orvane Agent details"
FATAL_GROUPS = "[fatal] Failed to add the groups to the Orvane Agent"
FATAL_STATUS = "[fatal] Failed to update the status of the Orvane Agent"
FATAL_COLLECTOR = "[fatal] Unable to connect to the Log Collection service"
FATAL_LINK = "[fatal] Failed to link the Orvane Agent to the manager"
FATAL_START = "[fatal] Failed to start the Orvane Agent"
FATAL_WRITE = "[fatal] Failed to write the Orvane Agent config"
FATAL_CONFIG = "[fatal] Could not initialise configuration"
FATAL_HWID = "[fatal] Failed to generate a hardware id for the host machine"
SUCCESS = "[info] Success! Your Orvane Agent is configured and working"
OLD_CONF = b"<ossec_config>old</ossec_config>\n"


def script(*rules):
    return lambda t: t.standin.script(list(rules))


def collector_port(port_of):
    def prepare(t):
        port = port_of(t)
        t.box.write("opt-orvane/orvane.yml", ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\n"
                                              "wazuh_config_path: /var/ossec/etc/ossec.conf\n"
                                              % (t.standin.api_url, port)).encode())
    return prepare


def dropping_collector(t):
    """A listener whose queue is full: the kernel drops every further SYN."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fill = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fill.append(c)
    t.keep = [listener] + fill
    collector_port(lambda _: listener.getsockname()[1])(t)


def tool(name, mode=None, action=None, remove=False, chmod=None):
    def prepare(t):
        path = t.box.path("ossec/bin", name)
        if remove:
            os.remove(path)
        if chmod is not None:
            os.chmod(path, chmod)
        if mode:
            t.box.tool_mode(name, mode, action)
    return prepare


def config_path_is_a_directory(t):
    os.remove(t.box.path("ossec/etc/ossec.conf"))
    t.box.write("ossec/etc/ossec.conf/entry", b"kept")


def fixture_file(rel, make):
    def prepare(t):
        with open(t.box.path(rel), "wb") as f:
            make(f)
    return prepare


def big_yaml(f):
    f.write(b"api_url: https://api.example/\nlog_url: logs.example\n")
    line = b"# " + b"x" * 1021 + b"\n"
    for _ in range(100 * 1024):
        f.write(line)


def deep_yaml(f):
    f.write(b"api_url: " + b"[" * 100000 + b"\n")


def alias_bomb(f):
    f.write(b'a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]\n')
    for c in "bcdefghi":
        prev = chr(ord(c) - 1)
        f.write(("%s: &%s [%s]\n" % (c, c, ",".join(["*" + prev] * 9))).encode())
    f.write(b"api_url: *i\nlog_url: *i\n")


def garbage(f):
    import random
    rnd = random.Random(7)
    f.write(bytes(rnd.getrandbits(8) for _ in range(65536)))


def big_os_release(f):
    block = b'NAME="CentOS Linux"\nID="centos"\nVERSION_ID="7"\n' * 1000
    for _ in range(100 * 1024 * 1024 // len(block) + 1):
        f.write(block)


def long_line_os_release(f):
    chunk = b"X" * (1 << 20)
    for _ in range(100):
        f.write(chunk)


def odd_file(kind, *rels):
    """Each fixture file made a link to /dev/zero, a FIFO, or 100 MiB."""
    def prepare(t):
        for rel in rels:
            path = t.box.path(rel)
            os.remove(path)
            if kind == "zero":
                os.symlink("/dev/zero", path)
            elif kind == "fifo":
                os.mkfifo(path, 0o644)
            else:
                with open(path, "wb") as f:
                    f.truncate(100 << 20)
    return prepare


def marker_file(name):
    return lambda t: t.box.write(name, b"")


def start_proxy(t, fault, fault_at):
    """The scripted proxy stand-in in front of the API, which is named
    api.orvane.test so that the installer goes through HTTPS_PROXY; every call
    closes its connection, so each makes its own CONNECT."""
    t.box.write("hosts", b"127.0.0.1 localhost\n127.0.0.1 api.orvane.test\n")
    t.box.write("opt-orvane/orvane.yml", ("api_url: https://api.orvane.test:%d/\nlog_url: 127.0.0.1\nlog_port: %d\n"
                                          "wazuh_config_path: /var/ossec/etc/ossec.conf\n"
                                          % (t.standin.api_port, t.standin.collector_port)).encode())
    t.standin.script([{"prefix": "/", "times": 0, "happy": True, "close": True}])
    ready = t.box.path("proxy-port")
    log = t.box.path("proxy.log")
    proc = subprocess.Popen([harness.PYTHON, os.path.join(harness.STANDIN, "proxy.py"),
                             "--upstream", "127.0.0.1:%d" % t.standin.api_port, "--fault", fault,
                             "--fault-at", str(fault_at), "--log", log, "--ready-file", ready, "--lifetime", "600"])

    def stop():
        proc.terminate()
        proc.wait(10)
    t.cleanups.append(stop)
    for _ in range(200):
        if os.path.exists(ready):
            break
        time.sleep(0.05)
    with open(ready) as f:
        t.extra_env["HTTPS_PROXY"] = "http://127.0.0.1:%s" % f.read()

    def after(t, r):
        with open(log, "rb") as f:
            connects = f.read().splitlines()
        eq(set(connects), {b"api.orvane.test:%d" % t.standin.api_port}, "every call went through the proxy")
        check(len(connects) >= max(fault_at, 1), "the faulty CONNECT was made: %r" % connects)
        if fault_at == 1:
            check(b"Connection checks successful" not in r.err, "no connection check passed: %r" % r)
        if fault_at:
            check(b"Success!" not in r.err, "no success reported: %r" % r)
            calls = [("GET", "/ping"), ("POST", "/v1/agents"), ("GET", "/v1/agents/agt-0001?linking_key=true"),
                     ("POST", "/v1/agents/agt-0001/groups"), ("PATCH", "/v1/agents/agt-0001")]
            requests = t.standin.requests()
            eq(targets(requests[:fault_at - 1]), calls[:fault_at - 1], "the calls before the fault")
            # Past the registration, the failure is reported on a tunnel of its own.
            eq([(r["method"], r["body"]) for r in requests[fault_at - 1:]],
               [("PATCH", '{"status":"Failed"}')] if fault_at > 2 else [], "what followed the fault")
    return after


def through_proxy(fault, fault_at):
    return lambda t: start_proxy(t, fault, fault_at)


def both(*worlds):
    """Worlds made one after the other; their checks run after the run."""
    def prepare(t):
        afters = [w(t) for w in worlds]

        def after(t, r):
            for a in afters:
                if callable(a):
                    a(t, r)
        return after
    return prepare


def yaml_file(text):
    """orvane.yml as `text(t)` says."""
    return lambda t: t.box.write("opt-orvane/orvane.yml", text(t).encode())


def removed(*rels):
    def prepare(t):
        for rel in rels:
            os.remove(t.box.path(rel))
    return prepare


def written(rel, data, mode=0o644):
    return lambda t: t.box.write(rel, data, mode)


def after_run(check_run):
    """A world that changes nothing and checks the run afterwards."""
    return lambda t: check_run


def reported_failed(t, agent_id="agt-0001"):
    patches = [r for r in t.standin.requests() if r["method"] == "PATCH"]
    eq([(p["target"], p["body"]) for p in patches][-1:], [("/v1/agents/" + agent_id, '{"status":"Failed"}')],
       "Failed report")


def no_control_characters(t, r):
    err = r.err.decode("utf-8")  # valid UTF-8: lone bytes are escaped
    bad = [c for c in err if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f]
    eq(bad, [], "control characters on the terminal\n%r" % r)


def lookup_answer(linking_key):
    return {"prefix": "/v1/agents/agt-0001?", "body": json.dumps(
        {"data": {"id": "agt-0001", "status": "Pending", "linking_key": linking_key}})}


def rejected_link(rule, result):
    """An empty client.keys that manage_agents leaves as it is."""
    def prepare(t):
        t.box.write("ossec/etc/client.keys", b"", 0o640)
        if rule:
            t.standin.script([rule])

        def after(t, r):
            eq([c["result"] for c in t.box.calls()], [result], "manage_agents ran")
            eq(t.box.read("ossec/etc/client.keys"), b"", "client.keys")
        return after
    return prepare


def dropped(method, target):
    """The server reads the request on the reused connection and drops it:
    the request is never sent again."""
    def prepare(t):
        t.standin.script([{"method": method, "path": target, "no_answer": 0.01}])

        def after(t, r):
            sent = [q for q in t.standin.requests() if (q["method"], q["target"]) == (method, target)]
            if method == "PATCH":  # the "Failed" report that follows is a request of its own
                sent = [q for q in sent if q["body"] == '{"status":"Completed"}']
            eq(len(sent), 1, "copies of %s %s" % (method, target))
        return after
    return prepare


def silent_listener(t):
    """An API address whose listener never accepts: TCP opens, the TLS
    handshake gets no answer."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    t.cleanups.append(silent.close)
    t.url = "https://127.0.0.1:%d/" % silent.getsockname()[1]
    t.box.write("opt-orvane/orvane.yml", ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\n"
                                          % (t.url, t.standin.collector_port)).encode())


def plain_http_api(t):
    t.box.write("hosts", b"127.0.0.1 localhost\n127.0.0.1 api.orvane.test\n")
    t.url = "http://api.orvane.test:%d/" % t.standin.control_port
    t.box.write("opt-orvane/orvane.yml", ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\n"
                                          "environment: production\n" % (t.url, t.standin.collector_port)).encode())


def tinyproxy(no_proxy):
    """A real proxy (tinyproxy) in front of the API, which is named
    api.orvane.test (only the sandbox and the proxy resolve it); with
    `no_proxy`, NO_PROXY names the API's domain and the proxy carries
    nothing."""
    def prepare(t):
        check(os.path.exists("/usr/bin/tinyproxy"), "tinyproxy is not installed (scripts/install-deps.sh)")
        hosts = b"127.0.0.1 localhost\n127.0.0.1 api.orvane.test\n"
        t.box.write("hosts", hosts)
        url = "https://api.orvane.test:%d/" % t.standin.api_port
        t.box.write("opt-orvane/orvane.yml", ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\n"
                                              "wazuh_config_path: /var/ossec/etc/ossec.conf\n"
                                              % (url, t.standin.collector_port)).encode())
        t.standin.script([REFUSED_REGISTRATION])
        port = free_port()
        conf = t.box.path("tinyproxy.conf")
        log = t.box.path("tinyproxy.log")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nConnectPort %d\n"
                    "LogFile \"%s\"\nLogLevel Connect\nMaxClients 10\n" % (port, t.standin.api_port, log))
        proxy = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                  'mount --bind "$1" /etc/hosts && exec tinyproxy -d -c "$2"', "sh",
                                  t.box.path("hosts"), conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proxy.terminate()
            proxy.wait(10)
        t.cleanups.append(stop)
        for _ in range(100):
            if os.path.exists(log) and b"listening" in (open(log, "rb").read().lower()):
                break
            time.sleep(0.05)
        t.extra_env["HTTPS_PROXY"] = "http://127.0.0.1:%d" % port
        if no_proxy:
            t.extra_env["NO_PROXY"] = "orvane.test"

        def after(t, r):
            with open(log, "rb") as f:
                carried = f.read().count(b"api.orvane.test")
            if no_proxy:
                eq(carried, 0, "NO_PROXY bypassed the proxy")
            else:
                check(carried >= 1, "tinyproxy carried the connection")
        return after
    return prepare


def watch_command_line(t):
    """Reads the installer's /proc/PID/cmdline while it waits on a ping that
    gets no answer for six seconds."""
    t.standin.script([{"path": "/ping", "no_answer": 6}])
    tag = t.box.path("peak-rss.txt").encode()  # in the run's environment only
    seen = {}

    def watch():
        for _ in range(100):
            time.sleep(0.1)
            if not t.standin.requests():
                continue
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if tag not in f.read():
                            continue
                    if os.readlink("/proc/%s/exe" % pid) == t.ctx.orvane:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            seen["cmdline"] = f.read()
                except OSError:
                    continue
            return
    watcher = threading.Thread(target=watch)
    watcher.start()

    def after(t, r):
        watcher.join(30)
        cmdline = seen.get("cmdline", b"")
        check(b"-token" in cmdline, "saw the installer's arguments: %r" % cmdline)
        check(TOKEN.encode() not in cmdline, "token visible in /proc/PID/cmdline: %r" % cmdline)
    return after


def request_body(index):
    def after(t, r):
        body = json.loads(t.standin.requests()[index]["body"])
        eq((body["hardware_id"], body["friendly_name"]), ("fedcba9876543210fedcba9876543210", "named"),
           "hardware id from /etc/machine-id, and the name")
    return after


def status_requests(expected):
    def after(t, r):
        eq([(q["target"], q["body"]) for q in t.standin.requests() if q["method"] == "PATCH"], expected,
           "status requests")
    return after


# Server text that would drive a terminal: escape sequences that clear the
# screen and set the window title, BEL, an 8-bit CSI (as UTF-8 and as a lone
# byte). (rule, the debug line's reason as printed)
HOSTILE_TEXT = [
    ({"path": "/ping", "status": "299 OK\x1b[2J\x1b]0;owned\x07"},
     "Unable to connect to the installation API: 299 OK\\x1b[2J\\x1b]0;owned\\a"),
    ({"path": "/ping", "status": "299 \xc2\x9b31mred \x9b1A"},
     "Unable to connect to the installation API: 299 \\u009b31mred \\x9b1A"),
    ({"path": "/ping", "status": "302 Found", "location": "https://127.0.0.1:1/\x1b[1A\x07"},
     'Unable to connect to the installation API: GET "{api}ping": failed to parse Location header '
     'https://127.0.0.1:1/\\x1b[1A\\a'),
]

NOT_IMPORTED = "[debug] Failed to link the agent to the manager: the key was not imported: "
LINK_FAILED = ("[debug] Failed to link the Orvane Agent to the manager: Failed to link the Orvane Agent and manager\n"
               "[fatal] Failed to link the Orvane Agent to the manager\n")
FIRST_STEPS = [("GET", "/ping"), ("POST", "/v1/agents")]


class Fault:
    """One row of the table: the world the run meets (`world(t)` prepares
    the sandbox and may return a check for after the run), the run's
    options, environment and token, the step where it ends and what it
    prints (the last line of standard error `last`; or all of it: the info
    lines `through` the failing step, then `tail`, text or a function of the
    sandbox), the exit status, and what must be intact: the old agent
    configuration (`kept`), the requests the API saw (`requests`), whether
    "Failed" was reported for agt-0001 (`reported`: True, False for no
    status request at all, None unchecked), and how long the run took
    (`seconds`, a range)."""

    def __init__(self, name, world=None, last=None, status=1, kept=False, *, args=(), env=None, token=TOKEN,
                 through=None, tail=None, requests=None, reported=None, seconds=None):
        self.name, self.world, self.last, self.status, self.kept = name, world, last, status, kept
        self.args, self.env, self.token = list(args), env or {}, token
        self.through, self.tail = through, tail
        self.requests, self.reported, self.seconds = requests, reported, seconds

    def stderr(self, t):
        """The whole of standard error, when the row gives it."""
        if self.tail is None:
            return None
        tail = self.tail(t) if callable(self.tail) else self.tail
        return info_lines(self.through or []) + tail.encode()


HELPER = ("-helper",)


PROXIED_CALLS = (("ping", FATAL_API, True), ("registration", FATAL_REGISTER, True),
                 ("lookup", FATAL_LOOKUP, True), ("groups", FATAL_GROUPS, False),
                 ("status report", FATAL_STATUS, False))

BODY_LIMIT = 4 << 20  # the most of an answer body the installer reads

REFUSED_REGISTRATION = {"path": "/v1/agents", "status": "402 Payment Required", "times": 0}

# (fault, how to make it, the last line of standard error, exit status, old
# configuration kept). Every case also checks that no process it started is
# left and records its peak RSS and time.
FAULTS = [
    Fault("API silent at the ping", script(silent(PING)), FATAL_API, 1, True, through=CHECKING,
          tail=FATAL_API + "\n", seconds=(59, 70)),
    ("API silent at the registration", script(silent(REGISTER)), FATAL_REGISTER, 1, True),
    ("API silent at the lookup", script(silent(LOOKUP)), FATAL_LOOKUP, 1, True),
    ("API silent at the groups", script(silent(GROUPS)), FATAL_GROUPS, 1, False),
    ("API silent at the status report", script(silent(STATUS)), FATAL_STATUS, 1, False),
    ("connection reset at the ping", script(reset(PING)), FATAL_API, 1, True),
    ("connection reset at the registration", script(reset(REGISTER)), FATAL_REGISTER, 1, True),
    ("connection reset at the lookup", script(reset(LOOKUP)), FATAL_LOOKUP, 1, True),
    ("connection reset at the groups", script(reset(GROUPS)), FATAL_GROUPS, 1, False),
    ("connection reset at the status report", script(reset(STATUS)), FATAL_STATUS, 1, False),
    ("registration body cut short", script(dict(REGISTER, close_mid_body=True, body="{\"data\":" + " " * 1000 + "}")),
     FATAL_REGISTER, 1, True),
    ("lookup body cut short", script(dict(LOOKUP, close_mid_body=True, body="{\"data\":" + " " * 1000 + "}")),
     FATAL_LOOKUP, 1, True),
    Fault("log collector refusing", collector_port(lambda t: 1), FATAL_COLLECTOR, 1, True, through=REGISTERED,
          tail=FATAL_COLLECTOR + "\n", requests=FIRST_STEPS),
] + [
    # Answers padded with values no client reads, just under the body limit
    # (the run goes on as usual) and past it (that step fails).
    ("%s answer %s of %s, %s" % (where, size_name, kind, form),
     script(dict(rule, happy=True, times=0, pad={"kind": kind, "bytes": size},
                 **({"gzip": True} if form == "gzip" else {"chunked": True} if form == "chunked" else {}))),
     SUCCESS if size < BODY_LIMIT else fatal, 0 if size < BODY_LIMIT else 1, size >= BODY_LIMIT)
    for where, rule, fatal in (("registration", REGISTER, FATAL_REGISTER), ("lookup", LOOKUP, FATAL_LOOKUP))
    for kind in ("array", "members", "deep", "string")
    for size_name, size, forms in (
        ("just under 4 MiB", BODY_LIMIT - 4096, ("plain", "gzip", "chunked") if where == "registration" else ("gzip",)),
        ("of 8 MiB", 8 << 20, ("chunked",) if where == "registration" and kind == "string" else ()),
        ("of 30 MiB", 30 << 20, ("gzip",) if where == "registration" or kind == "string" else ()))
    for form in forms
] + [
    ("log collector dropping packets", dropping_collector, FATAL_COLLECTOR, 1, True),
    Fault("manage_agents missing", tool("manage_agents", remove=True), FATAL_LINK, 1, False, args=HELPER,
          through=LINKING, reported=True,
          tail="[debug] Failed to link the agent to the manager: fork/exec /var/ossec/bin/manage_agents: "
               "no such file or directory\n" + LINK_FAILED),
    ("manage_agents not executable", tool("manage_agents", chmod=0o644), FATAL_LINK, 1, False),
    ("manage_agents killed by a signal", tool("manage_agents", "signal 9"), FATAL_LINK, 1, False),
    ("manage_agents printing 64 MiB", tool("manage_agents", "flood"), SUCCESS, 0, False),
    # It closes its input before reading the answer, so it imports nothing and fails: the installer
    # reports that (and is not killed by the closed pipe).
    ("manage_agents closing its input at once", tool("manage_agents", "close-stdin"), FATAL_LINK, 1, False),
    ("ossec-control missing", tool("ossec-control", remove=True), FATAL_START, 1, False),
    ("ossec-control not executable", tool("ossec-control", chmod=0o644), FATAL_START, 1, False),
    Fault("ossec-control killed by a signal", tool("ossec-control", "signal 9", "start"), FATAL_START, 1, False,
          args=HELPER, through=STARTING, reported=True,
          tail="[debug] Failed to start the Orvane Agent: signal: killed\n"
               "[debug] Failed to start the Orvane Agent: Failed to start the Orvane Agent\n"
               "[fatal] Failed to start the Orvane Agent\n"),
    ("ossec-control printing 64 MiB", tool("ossec-control", "flood"), SUCCESS, 0, False),
    ("ossec-control closing its input at once", tool("ossec-control", "close-stdin"), SUCCESS, 0, False),
    Fault("configuration directory read-only", marker_file("ossec-etc-readonly"), FATAL_WRITE, 1, True,
          args=HELPER, through=CONFIGURING, reported=True,
          tail="[debug] Failed to write the Orvane Agent config file: Failed to remove the existing agent config "
               "file\n[fatal] Failed to write the Orvane Agent config\n"),
    Fault("configuration directory full",
          both(marker_file("ossec-etc-tmpfs"),
               after_run(lambda t, r: eq(t.box.read("etc-after.txt"), t.box.read("etc-before.txt"),
                                         "nothing left beside the old file"))),
          FATAL_WRITE, 1, True, args=HELPER, through=CONFIGURING, reported=True,
          tail="[debug] Failed to write the Orvane Agent config file: Failed to write the agent config to the "
               "buffer\n[fatal] Failed to write the Orvane Agent config\n"),
    ("configuration path a directory", config_path_is_a_directory, FATAL_WRITE, 1, False),
    ("standard error closed", marker_file("stderr-closed"), None, 0, False),
    ("standard error a full device", marker_file("stderr-full"), None, 0, False),
    ("orvane.yml of 100 MiB", fixture_file("opt-orvane/orvane.yml", big_yaml), FATAL_CONFIG, 1, True),
    ("orvane.yml deeply nested", fixture_file("opt-orvane/orvane.yml", deep_yaml), FATAL_CONFIG, 1, True),
    ("orvane.yml alias bomb", fixture_file("opt-orvane/orvane.yml", alias_bomb), FATAL_CONFIG, 1, True),
    ("orvane.yml binary garbage", fixture_file("opt-orvane/orvane.yml", garbage), FATAL_CONFIG, 1, True),
    ("os-release of 100 MiB (many lines)",
     lambda t: (fixture_file("os-release", big_os_release)(t), t.standin.script([REFUSED_REGISTRATION])),
     FATAL_REGISTER, 1, True),
    ("os-release of 100 MiB (one line)", fixture_file("os-release", long_line_os_release),
     "[fatal] Failed to process the OS config", 1, True),
    # Machine ids and the template that are not small regular files: never
    # read without end nor waited on. A bad first machine id falls back to the
    # second one.
    ("both machine ids links to /dev/zero", odd_file("zero", "dbus-machine-id", "etc-machine-id"),
     FATAL_HWID, 1, True),
    ("both machine ids FIFOs", odd_file("fifo", "dbus-machine-id", "etc-machine-id"), FATAL_HWID, 1, True),
    ("first machine id a link to /dev/zero", odd_file("zero", "dbus-machine-id"), SUCCESS, 0, False),
    ("first machine id of 100 MiB", odd_file("big", "dbus-machine-id"), SUCCESS, 0, False),
    ("agent template a link to /dev/zero", odd_file("zero", "opt-orvane/templates/wazuh/agent.conf"),
     FATAL_WRITE, 1, True),
    ("agent template a FIFO", odd_file("fifo", "opt-orvane/templates/wazuh/agent.conf"), FATAL_WRITE, 1, True),
    ("agent template of 100 MiB", odd_file("big", "opt-orvane/templates/wazuh/agent.conf"), FATAL_WRITE, 1, True),
    ("through a proxy", through_proxy("close", 0), SUCCESS, 0, False),
] + [
    # With -helper, text from the API is printed with its control characters
    # escaped; the lines around it stay as they are.
    Fault("ping answer with terminal controls (%d)" % n,
          both(script(dict(rule, times=0)), after_run(no_control_characters)), FATAL_API, 1, True, args=HELPER,
          through=CHECKING,
          tail=lambda t, reason=reason: "[debug] %s\n%s\n" % (reason.replace("{api}", t.standin.api_url), FATAL_API))
    for n, (rule, reason) in enumerate(HOSTILE_TEXT, start=1)
] + [
    # A proxy's own answer is never the API's: a tunnel that closes, or that
    # carries plain HTTP in place of TLS, fails that call.
    ("proxy answering CONNECT %s at the %s" % (how, call), through_proxy(fault, at), fatal, 1, kept)
    for fault, how in (("close", "and closing"), ("plain", "with plain HTTP"))
    for at, (call, fatal, kept) in enumerate(PROXIED_CALLS, start=1)
]

# Each step's own failures, with their whole output: what the administrator
# reads, and with -helper the reason.
FAULTS += [
    Fault("token of 31 bytes", token="a" * 31, kept=True, tail="[fatal] Invalid access token provided\n",
          requests=[]),
    Fault("token of 33 bytes", token="a" * 33, kept=True, tail="[fatal] Invalid access token provided\n",
          requests=[]),
    Fault("token of 32 two-byte characters", token="\u00e9" * 32, kept=True,
          tail="[fatal] Invalid access token provided\n", requests=[]),
    # The length counts bytes: 16 two-byte characters pass the check.
    Fault("token of 16 two-byte characters", token="\u00e9" * 16, last=SUCCESS, status=0),
    Fault("no orvane.yml", removed("opt-orvane/orvane.yml"), args=HELPER, kept=True, tail=FATAL_CONFIG + "\n",
          requests=[]),
    Fault("orvane.yml without log_url", yaml_file(lambda t: "api_url: https://x/\n"), kept=True,
          tail=FATAL_CONFIG + "\n", requests=[]),
    Fault("orvane.yml with a sid that is no integer", yaml_file(lambda t: "api_url: https://x/\nlog_url: l\nsid: nope\n"),
          kept=True, tail=FATAL_CONFIG + "\n", requests=[]),
    Fault("os-release naming Debian", written("os-release", b'NAME="Debian GNU/Linux"\nID=debian\n'), args=HELPER,
          kept=True, tail="[fatal] Failed to process the OS config\n", requests=[]),
    Fault("ping answered 204", script({"path": "/ping", "status": "204 No Content", "times": 0}), kept=True,
          through=CHECKING, tail=FATAL_API + "\n", requests=[("GET", "/ping")]),
    Fault("ping answered 204, with -helper", script({"path": "/ping", "status": "204 No Content", "times": 0}),
          args=HELPER, kept=True, through=CHECKING, requests=[("GET", "/ping")],
          tail="[debug] Unable to connect to the installation API: 204 No Content\n" + FATAL_API + "\n"),
    Fault("API certificate from an authority the host does not trust",
          both(lambda t: t.box.write("ca-certificates.crt", open("/etc/ssl/certs/ca-certificates.crt", "rb").read()),
               after_run(lambda t, r: check(b"certificate" in r.err, "the reason names the certificate: %r" % r))),
          FATAL_API, args=HELPER, kept=True, requests=[]),
    Fault("no readable machine id",
          both(removed("dbus-machine-id"), lambda t: os.chmod(t.box.path("etc-machine-id"), 0),
               marker_file("no-dac-override")),
          args=HELPER, kept=True, through=CHECKED, tail=FATAL_HWID + "\n", requests=[("GET", "/ping")]),
    Fault("machine id from the second file",
          both(removed("dbus-machine-id"), script(REFUSED_REGISTRATION), after_run(request_body(1))),
          FATAL_REGISTER, args=("-name", "named"), kept=True),
    Fault("registration refused for credits", script(REFUSED_REGISTRATION), kept=True, through=REGISTERED,
          tail=FATAL_REGISTER + "\n", reported=False),
    Fault("registration refused for credits, with -helper", script(REFUSED_REGISTRATION), args=HELPER, kept=True,
          through=REGISTERED, reported=False,
          tail="[debug] Failed to register the Orvane Agent: Failed to register the agent due to not haveing enough "
               "Orvane credits\n" + FATAL_REGISTER + "\n"),
    Fault("lookup answered 500", script(dict(LOOKUP, status="500 Internal Server Error")), args=HELPER, kept=True,
          through=REGISTERED, reported=True,
          tail="[debug] Failed to get the Orvane Agent details: Failed to get the linking key for the agent: "
               "agt-0001\n" + FATAL_LOOKUP + "\n"),
    Fault("lookup answered 500 and the Failed report 503",
          script(dict(LOOKUP, status="500 Internal Server Error"), {"method": "PATCH", "status": "503 Service Unavailable"}),
          kept=True, through=REGISTERED, tail=FATAL_LOOKUP + "\n", reported=True),
    Fault("configuration path in a missing directory",
          yaml_file(lambda t: "api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\n"
                              "wazuh_config_path: /var/ossec/nodir/ossec.conf\n"
                              % (t.standin.api_url, t.standin.collector_port)),
          args=HELPER, kept=True, through=CONFIGURING, reported=True,
          tail="[debug] Failed to create the Orvane Agent config file\n"
               "[debug] Failed to write the Orvane Agent config file: Failed to create the Orvane Agent config file\n"
               + FATAL_WRITE + "\n"),
    Fault("no agent template", removed("opt-orvane/templates/wazuh/agent.conf"), args=HELPER, kept=True,
          through=CONFIGURING, reported=True,
          tail="[debug] Failed to write the Orvane Agent config file: Failed to read the agent config template\n"
               + FATAL_WRITE + "\n"),
    Fault("manage_agents failing", tool("manage_agents", "fail 2"), args=HELPER, through=LINKING, reported=True,
          tail="[debug] Failed to link the agent to the manager: exit status 2\n" + LINK_FAILED),
] + [
    # manage_agents ends with status 0 when it rejects a key or the answer, as
    # the real tool does: the installer must see that no key reached
    # client.keys.
    Fault("manage_agents rejecting the link: " + name, rejected_link(rule, result), args=HELPER, env=env,
          through=LINKING, reported=True, tail=NOT_IMPORTED + reason + "\n" + LINK_FAILED)
    for name, rule, result, env, reason in (
        ("malformed key", lookup_answer("not base64!"), "invalid-key", {}, "the linking key is not base64"),
        ("empty key", lookup_answer(""), "invalid-key", {}, "the linking key is empty"),
        ("key of three fields", lookup_answer(base64.b64encode(b"001 web-01 any").decode()), "invalid-key", {},
         "the linking key has fewer than four fields"),
        ("answer n from the environment", None, "not-added", {"OSSEC_ACTION_CONFIRMED": "n"},
         "/var/ossec/etc/client.keys holds no key for agent 001"))
] + [
    # Also: a start that floods both output streams (64 MiB each) is drained,
    # and what manage_agents writes on standard error shows on the console.
    Fault("ossec-control restart failing after a flooding start",
          both(tool("ossec-control", "flood", "start"), tool("ossec-control", "fail 1", "restart"),
               tool("manage_agents", "stderr")),
          args=HELPER, through=LINKING, reported=True,
          tail="manage_agents: a note on standard error\n" + info_lines(WAITED[len(LINKING):]).decode() +
               "[debug] Failed to restart the Orvane Agent: exit status 1\n"
               "[debug] Failed to restart the Orvane Agent: Failed to restart the Orvane Agent\n"
               "[fatal] Failed to restart the Orvane Agent\n"),
    Fault("groups answered 200 Ok", script(dict(GROUPS, status="200 Ok")), through=WAITED,
          tail=FATAL_GROUPS + "\n", reported=True),
    Fault("Completed report refused: Failed goes to the registration id",
          both(script(dict(LOOKUP, body=json.dumps({"data": {"id": "other-id", "linking_key": base64.b64encode(
                   b"001 web-01 any 00112233").decode()}})),
                      {"path": "/v1/agents/other-id/groups"},
                      {"method": "PATCH", "status": "500 Internal Server Error", "times": 0}),
               after_run(status_requests([("/v1/agents/other-id", '{"status":"Completed"}'),
                                          ("/v1/agents/agt-0001", '{"status":"Failed"}')]))),
          args=HELPER, through=WAITED,
          tail="[debug] Failed to get a successful response from updating the agent status: 500 Internal Server "
               "Error\n"
               "[debug] Failed to update the status of the Orvane Agent: Failed to update the Orvane Agent status: "
               "other-id\n"
               "[debug] Failed to get a successful response from updating the agent status: 500 Internal Server "
               "Error\n"
               "[debug] Failed to set the Orvane Agent status to Failed: Failed to update the Orvane Agent status: "
               "agt-0001\n" + FATAL_STATUS + "\n"),
    Fault("TLS handshake that never ends", silent_listener, args=HELPER, kept=True, through=CHECKING,
          seconds=(9.5, 16),
          tail=lambda t: "[debug] Unable to connect to the installation API: GET \"%sping\": TLS handshake timeout\n"
                         "%s\n" % (t.url, FATAL_API)),
    Fault("token for an API over plain http", plain_http_api, args=HELPER, kept=True, through=CHECKING,
          tail=lambda t: "[debug] Unable to connect to the installation API: GET \"%sping\": refusing to send the "
                         "Authorization token over plain http to a host that is not loopback\n%s\n"
                         % (t.url, FATAL_API)),
    Fault("through tinyproxy", tinyproxy(no_proxy=False), FATAL_REGISTER, kept=True, requests=FIRST_STEPS),
    Fault("NO_PROXY naming the API's domain", tinyproxy(no_proxy=True), FATAL_REGISTER, kept=True,
          requests=FIRST_STEPS),
    # The token is wiped from the arguments that other users can read.
    Fault("token looked for in the process list", watch_command_line, FATAL_API, kept=True),
] + [
    Fault("%s %s dropped on a reused connection" % (method, target), dropped(method, target), through=through,
          tail=fatal + "\n", reported=reported, kept=kept)
    for method, target, through, fatal, reported, kept in (
        ("POST", "/v1/agents", REGISTERED, FATAL_REGISTER, False, True),
        ("GET", "/v1/agents/agt-0001?linking_key=true", REGISTERED, FATAL_LOOKUP, True, True),
        ("POST", "/v1/agents/agt-0001/groups", WAITED, FATAL_GROUPS, True, False),
        ("PATCH", "/v1/agents/agt-0001", WAITED, FATAL_STATUS, True, False))
]
FAULTS = [row if isinstance(row, Fault) else Fault(*row) for row in FAULTS]


def fault_case(row):
    def run_case(ctx):
        with Run(ctx) as t:
            after = row.world(t) if row.world else None
            marker = "ORVANE_FAULT_CASE=%s-%d" % (run_case.__name__, os.getpid())
            rss_file = t.box.path("peak-rss.txt")
            env = {marker.split("=")[0]: marker.split("=")[1], "PEAK_RSS_OUT": rss_file}
            env.update(t.extra_env)
            env.update(row.env)
            r = t.box.run(ctx.launcher, [ctx.orvane] + setup_args(*row.args, token=row.token), env=env)
            check(TOKEN.encode() not in r.out + r.err, "the token was printed")
            eq(r.rc, row.status, "exit status\n%r" % r)
            eq(r.out, VERSION, "stdout")
            lines = r.err.decode(errors="replace").splitlines()
            whole = row.stderr(t)
            if whole is not None:
                eq(r.err, whole, "stderr")
            elif row.last is None:
                eq(r.err, b"", "nothing reaches a closed or full standard error")
            else:
                eq(lines[-1:], [row.last], "last line\n%r" % r)
            if row.kept:
                conf = t.box.read("ossec-conf-after") if row.name == "configuration directory full" else \
                    t.box.read("ossec/etc/ossec.conf")
                eq(conf, OLD_CONF, "the old agent configuration")
            if row.status == 0:
                eq(t.box.read("ossec/etc/ossec.conf"),
                   TEMPLATE.replace(b"WAZUH_HOST", b"127.0.0.1")
                   .replace(b"WAZUH_PORT", str(t.standin.collector_port).encode()), "agent configuration")
            if row.requests is not None:
                eq(targets(t.standin.requests()), row.requests, "requests")
            if row.reported:
                reported_failed(t)
            elif row.reported is False:
                eq([q for q in t.standin.requests() if q["method"] == "PATCH"], [], "no status report")
            if row.seconds:
                check(row.seconds[0] <= r.seconds <= row.seconds[1], "the run ended after %.1f s" % r.seconds)
            if callable(after):
                after(t, r)
            time.sleep(0.2)
            eq(leftover_processes(marker), [], "processes left behind")
            with open(rss_file) as f:
                rss = int(f.read().split()[1])
            FAULT_RESULTS.append((row.name, lines[-1] if lines else "(nothing on standard error)", row.status, rss,
                                  r.seconds))
    run_case.__name__ = "fault_" + re.sub(r"[^a-z0-9]+", "_", row.name.lower()).strip("_")
    return run_case


for _fault in FAULTS:
    case("faults")(fault_case(_fault))


def print_fault_table():
    order = {f.name: i for i, f in enumerate(FAULTS)}
    print("| fault | result | exit | peak RSS | time |")
    print("|---|---|---|---|---|")
    for name, line, status, rss, seconds in sorted(FAULT_RESULTS, key=lambda r: order[r[0]]):
        print("| %s | %s | %d | %.1f MiB | %.1f s |" % (name, line.replace("|", "\\|"), status, rss / 1024.0,
                                                         seconds))


# ---------------------------------------------------------------- fleet tooling

ROLES = os.path.join(harness.SOURCE, "contrib", "ansible", "roles")


def ansible_script(box, orvane, plays):
    """A shell script that runs the role's playbook `plays` times inside the
    sandbox, keeping each run's output and status in the fixture directory."""
    play = ("- hosts: localhost\n  connection: local\n  gather_facts: false\n  roles:\n"
            "    - role: orvane\n      vars:\n        orvane_install: binary\n"
            "        orvane_binary_src: %s\n        orvane_token: %s\n        orvane_threat_response: true\n"
            % (orvane, TOKEN))
    box.write("play.yml", play.encode())
    lines = ["export HOME=/var/tmp/home ANSIBLE_LOCAL_TEMP=/var/tmp/ansible-local",
             "export ANSIBLE_REMOTE_TEMP=/var/tmp/ansible-remote ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0",
             "export ANSIBLE_ROLES_PATH=%s ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3" % ROLES,
             "mkdir -p $HOME"]
    for i in range(1, plays + 1):
        lines.append("ansible-playbook -i localhost, %s > %s 2>&1; echo $? > %s"
                     % (box.path("play.yml"), box.path("play%d.txt" % i), box.path("rc%d" % i)))
        lines.append("test -e /var/lib/orvane/enrolled; echo $? > %s" % box.path("marker%d" % i))
    return "\n".join(lines) + "\n"


def ansible_missing():
    """Ansible comes with the release tools (scripts/install-release-deps.sh);
    without it the group has nothing to run, which CI never accepts."""
    if shutil.which("ansible-playbook"):
        return False
    if os.environ.get("CI") == "true":
        raise AssertionError("ansible-playbook is not installed")
    return True


def recap(text, host=b"localhost"):
    m = re.search(re.escape(host) + rb"\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", text)
    check(m, "no play recap in %r" % text[-2000:])
    return {"ok": int(m.group(1)), "changed": int(m.group(2)), "failed": int(m.group(4))}


@case("ansible")
def role_enrols_once(ctx):
    if ansible_missing():
        return
    with Run(ctx) as t:
        r = t.box.run("/bin/sh", ["-c", ansible_script(t.box, ctx.orvane, 2)], timeout=600)
        eq(r.rc, 0, "sandbox\n%r" % r)
        first, second = t.box.read("play1.txt"), t.box.read("play2.txt")
        eq((t.box.read("rc1"), t.box.read("rc2")), (b"0\n", b"0\n"), "play statuses\n%s\n%s" % (first, second))
        check(recap(first)["changed"] >= 2, "the first play enrols: %r" % first[-1500:])
        eq(recap(second)["changed"], 0, "the second play changes nothing: %r" % second[-1500:])
        eq(t.box.read("marker1"), b"0\n", "marker after the enrolment")
        registrations = [q for q in t.standin.requests() if (q["method"], q["target"]) == ("POST", "/v1/agents")]
        eq(len(registrations), 1, "one registration at the service")
        eq(len(t.standin.requests()), 5, "the second play sent no request")
        check(TOKEN.encode() not in first + second, "the token is kept out of the output")
        eq(os.stat(t.box.path("opt-orvane", "orvane")).st_mode & 0o777, 0o755, "installer copied")


@case("ansible")
def role_fails_the_play_with_the_fatal_line(ctx):
    if ansible_missing():
        return
    with Run(ctx) as t:
        t.standin.script([REFUSED_REGISTRATION])
        r = t.box.run("/bin/sh", ["-c", ansible_script(t.box, ctx.orvane, 1)], timeout=600)
        eq(r.rc, 0, "sandbox\n%r" % r)
        out = t.box.read("play1.txt")
        check(t.box.read("rc1") != b"0\n", "the play failed: %r" % out[-1500:])
        eq(recap(out)["failed"], 1, "one failed task")
        check(b"orvane exited with status 1: [fatal] Failed to register the Orvane Agent" in out,
              "the fatal line is shown: %r" % out[-1500:])
        check(TOKEN.encode() not in out, "the token is kept out of the output")
        eq(t.box.read("marker1"), b"1\n", "no marker after a failed enrolment")


@case("ansible")
def role_passes_ansible_lint_and_readme_shows_site_yml(ctx):
    with open(os.path.join(harness.SOURCE, "contrib", "ansible", "site.yml")) as f:
        site = f.read()
    with open(os.path.join(harness.SOURCE, "README.md")) as f:
        check("```yaml\n" + site + "```" in f.read(), "README.md shows contrib/ansible/site.yml as it is")
    if ansible_missing():
        return
    if not shutil.which("ansible-lint"):
        check(os.environ.get("CI") != "true", "ansible-lint is not installed")
        return
    with tempfile.TemporaryDirectory(prefix="orvane-lint-") as home:
        r = subprocess.run(["ansible-lint", "--offline", "--nocolor", "contrib/ansible"], cwd=harness.SOURCE,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                           env=dict(os.environ, HOME=home, ANSIBLE_NOCOLOR="1"))
    eq(r.returncode, 0, "ansible-lint\n%s" % r.stdout.decode(errors="replace")[-3000:])


@case("ansible")
def shell_example_reports_the_exit_status(ctx):
    with Run(ctx) as t:
        t.standin.script([REFUSED_REGISTRATION])
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        script = os.path.join(harness.SOURCE, "contrib", "shell", "enrol.sh")
        r = t.box.run("/bin/sh", [script], env={"ORVANE_TOKEN": TOKEN})
        eq(r.rc, 1, "exit status\n%r" % r)
        check(r.err.endswith(b"[fatal] Failed to register the Orvane Agent\norvane: enrolment failed (see the "
                             b"[fatal] line above; run again with -helper for the reason)\n"), "stderr %r" % r)


@case("ansible")
def shell_example_runs_only_a_binary_that_matches_sha256sums(ctx):
    import hashlib
    with Run(ctx) as t:
        t.standin.script([REFUSED_REGISTRATION])
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        with open(ctx.orvane, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        script = os.path.join(harness.SOURCE, "contrib", "shell", "enrol.sh")
        name = "orvane-linux-" + os.uname().machine
        for listed, status in ((digest, 1), ("0" * 64, 3)):
            t.box.write("SHA256SUMS", ("%s  %s\n" % (listed, name)).encode())
            r = t.box.run("/bin/sh", [script], env={"ORVANE_TOKEN": TOKEN, "ORVANE_SHA256SUMS": t.box.path("SHA256SUMS")})
            eq(r.rc, status, "exit status\n%r" % r)
        check(r.err.endswith(b"does not match %s in %s; not run\n" % (name.encode(), t.box.path("SHA256SUMS").encode())),
              "stderr %r" % r)
        eq(len(t.standin.requests()), 2, "only the matching binary ran")


@case("ansible")
def cloud_init_example_is_valid_cloud_config(ctx):
    path = os.path.join(harness.SOURCE, "contrib", "cloud-init", "user-data.yaml")
    if not shutil.which("cloud-init"):
        check(os.environ.get("CI") != "true", "cloud-init is not installed")
        return
    r = subprocess.run(["cloud-init", "schema", "--config-file", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    eq((r.returncode, r.stdout.strip().splitlines()[-1:]), (0, [b"Valid cloud-config: " + path.encode()]),
       "cloud-init schema: %r" % r.stdout)
    import yaml
    with open(path) as f:
        script = yaml.safe_load(f)["runcmd"][0][2]
    r = subprocess.run(["/bin/sh", "-n"], input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    eq(r.returncode, 0, "the enrolment script parses: %r" % r.stdout)


# ---------------------------------------------------------------- fresh roots

FRESH_ROOT = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "orvane-fleet",
                          "bookworm-minbase")
FRESH_ROOT_LOCK = threading.Lock()
FLEET_SETTINGS = "        orvane_settings:\n%s" % "".join("          %s\n" % l for l in (
    "api_url: %(api)s", "log_url: 127.0.0.1", "log_port: %(port)d", "environment: production",
    "wazuh_config_path: /var/ossec/etc/ossec.conf"))


def debian_mirror():
    """The Debian mirror this machine's apt uses."""
    paths = glob.glob("/etc/apt/sources.list.d/*.sources") + ["/etc/apt/sources.list"]
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        m = re.search(r"^URIs:\s*(\S+/debian)/?\s*$", text, re.M) or \
            re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)/?\s", text, re.M)
        if m:
            return m.group(1)
    return "http://deb.debian.org/debian"


def fresh_root_base():
    """A minimal Debian root (debootstrap's minbase, with python3 for Ansible's
    modules and python3-apt for its apt module) made once and cached: each
    case lays a writable layer over it. Nothing of orvane is in it."""
    with FRESH_ROOT_LOCK:
        if os.path.exists(os.path.join(FRESH_ROOT, "usr/bin/python3")):
            return FRESH_ROOT
        if not shutil.which("debootstrap"):
            raise AssertionError("debootstrap is not installed")
        tmp = FRESH_ROOT + ".%d.tmp" % os.getpid()
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(os.path.dirname(FRESH_ROOT), exist_ok=True)
        r = subprocess.run(["debootstrap", "--variant=minbase", "--include=python3,python3-apt", "bookworm", tmp,
                            debian_mirror()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1500)
        if r.returncode != 0:
            shutil.rmtree(tmp, ignore_errors=True)
            raise AssertionError("debootstrap failed:\n%s" % r.stdout.decode(errors="replace")[-3000:])
        try:
            os.rename(tmp, FRESH_ROOT)
        except OSError:
            # Another test process made it meanwhile.
            shutil.rmtree(tmp, ignore_errors=True)
            if not os.path.exists(os.path.join(FRESH_ROOT, "usr/bin/python3")):
                raise
        return FRESH_ROOT


class FreshRoot:
    """A host with nothing of orvane on it: the cached root under a writable
    layer (upper/), with what such a host has of its own: an os-release that
    says ubuntu, a machine id, the Wazuh agent (the stand-in tools) and a
    trust store that holds the test CA. Plays reach it through Ansible's
    chroot connection, inside a private mount namespace."""

    def __init__(self, t, certs, os_id="ubuntu", wazuh=True):
        self.t = t
        self.base = fresh_root_base()
        self.dir = t.box.path("fresh")
        self.upper = os.path.join(self.dir, "upper")
        for d in ("upper", "work", "merged"):
            os.makedirs(os.path.join(self.dir, d))
        self.write("etc/os-release", b'NAME="Ubuntu"\nID=%s\nVERSION_ID="22.04"\n' % os_id.encode())
        self.write("etc/machine-id", b"fedcba9876543210fedcba9876543210\n")
        with open(os.path.join(certs, "ca.pem"), "rb") as f:
            self.write("etc/ssl/certs/ca-certificates.crt", f.read())
        if wazuh:
            for tool in ("manage_agents", "ossec-control", "common.py"):
                self.write("var/ossec/bin/" + tool, open(os.path.join(harness.STANDIN, "wazuh", tool), "rb").read(),
                           0o755)
            self.write("var/ossec/etc/ossec.conf", b"<ossec_config>old</ossec_config>\n")
            os.makedirs(os.path.join(self.upper, "var/ossec/standin"))

    def write(self, rel, data, mode=0o644):
        harness.write_file(os.path.join(self.upper, rel), data, mode)

    def read(self, rel):
        try:
            with open(os.path.join(self.upper, rel), "rb") as f:
                return f.read()
        except OSError:
            return None

    def exists(self, rel):
        return os.path.lexists(os.path.join(self.upper, rel))

    def plays(self, role_vars, runs, token=TOKEN):
        """Runs the role's play once per entry of `runs` (extra
        ansible-playbook arguments); returns [(status, output)]."""
        merged = os.path.join(self.dir, "merged")
        play = ("- hosts: all\n  gather_facts: true\n  roles:\n    - role: orvane\n      vars:\n"
                "        orvane_token: '%s'\n%s" % (token, role_vars))
        with open(os.path.join(self.dir, "play.yml"), "w") as f:
            f.write(play)
        lines = ["set -e",
                 'mount -t overlay overlay -o "lowerdir=%s,upperdir=%s,workdir=%s" "%s"'
                 % (self.base, self.upper, os.path.join(self.dir, "work"), merged),
                 'mount -t proc proc "%s/proc"' % merged, 'mount --rbind /dev "%s/dev"' % merged,
                 "export HOME=%s/home ANSIBLE_LOCAL_TEMP=%s/ansible-local" % (self.dir, self.dir),
                 "export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_HOST_KEY_CHECKING=0",
                 "export ANSIBLE_ROLES_PATH=%s ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3" % ROLES,
                 "mkdir -p $HOME", "set +e"]
        for i, extra in enumerate(runs, start=1):
            lines.append("ansible-playbook -i '%s,' -c community.general.chroot %s %s > %s/play%d.txt 2>&1; "
                         "echo $? > %s/rc%d" % (merged, " ".join(extra), os.path.join(self.dir, "play.yml"),
                                                self.dir, i, self.dir, i))
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "\n".join(lines)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        eq(r.returncode, 0, "namespace script: %r" % r.stdout[-2000:])
        out = []
        for i in range(1, len(runs) + 1):
            with open(os.path.join(self.dir, "play%d.txt" % i), "rb") as f:
                text = f.read()
            with open(os.path.join(self.dir, "rc%d" % i)) as f:
                out.append((int(f.read()), text))
        return out

    def recap(self, text):
        return recap(text, os.path.join(self.dir, "merged").encode())


def fleet_vars(t, **extra):
    text = FLEET_SETTINGS % {"api": t.standin.api_url, "port": t.standin.collector_port}
    return text + "".join("        %s: %s\n" % kv for kv in extra.items())


ENROLMENT = [("GET", "/ping"), ("POST", "/v1/agents"), ("GET", "/v1/agents/agt-0001?linking_key=true"),
             ("POST", "/v1/agents/agt-0001/groups"), ("PATCH", "/v1/agents/agt-0001")]


def check_enrolled(t, root):
    eq(targets(t.standin.requests()), ENROLMENT, "one enrolment")
    eq(root.read("var/ossec/etc/ossec.conf"),
       open(os.path.join(harness.SOURCE, "packaging", "agent.conf"), "rb").read()
       .replace(b"WAZUH_HOST", b"127.0.0.1").replace(b"WAZUH_PORT", str(t.standin.collector_port).encode()),
       "the agent configuration, from the packaged template")
    calls = [json.loads(line) for line in root.read("var/ossec/standin/calls.jsonl").decode().splitlines()]
    eq([(c["tool"], c["argv"][:1]) for c in calls],
       [("manage_agents", ["-i"]), ("ossec-control", ["start"]), ("ossec-control", ["restart"])], "tools run")
    check(root.exists("var/lib/orvane/enrolled"), "the marker is written")


@case("fresh-root")
def role_enrols_a_fresh_host_from_the_binary(ctx):
    """Binary mode on a host with nothing of orvane: check mode first (it
    sends nothing and creates nothing), then the enrolment, then a play that
    changes nothing."""
    if ansible_missing():
        return
    with Run(ctx) as t:
        root = FreshRoot(t, ctx.certs)
        role_vars = fleet_vars(t, orvane_binary_src=ctx.orvane)
        (rc, out), = root.plays(role_vars, [["--check", "--diff"]])
        eq(rc, 0, "check mode\n%s" % out.decode(errors="replace")[-3000:])
        check(b"this host would be enrolled now" in out, "check mode says it would enrol")
        eq(t.standin.requests(), [], "check mode sends no request")
        check(not root.exists("opt/orvane") and not root.exists("var/lib/orvane"), "check mode creates nothing")
        check(TOKEN.encode() not in out, "the token is kept out of the output")
        FRESH_RESULTS.append(("binary, --check --diff", 0, root.recap(out)["changed"]))
        for n, name in enumerate(("binary, first play", "binary, second play")):
            (rc, out), = root.plays(role_vars, [[]])
            eq(rc, 0, "%s\n%s" % (name, out.decode(errors="replace")[-3000:]))
            check(TOKEN.encode() not in out, "the token is kept out of the output")
            check_enrolled(t, root)
            row = (name, len(t.standin.requests()) - 5 * n, root.recap(out)["changed"])
            FRESH_RESULTS.append(row)
        eq(row[1:], (0, 0), "the second play sends nothing and changes nothing")
        eq(os.stat(os.path.join(root.upper, "opt/orvane/orvane")).st_mode & 0o777, 0o755, "installer mode")


def release_dir_with_debs(ctx):
    """The release directory of the binary under test, which must hold the .deb."""
    dist = os.path.dirname(ctx.orvane)
    if not glob.glob(os.path.join(dist, "orvane_*_amd64.deb")):
        raise AssertionError("no .deb beside %s" % ctx.orvane)
    return dist


@case("fresh-root")
def role_enrols_a_fresh_host_from_the_package(ctx):
    if ansible_missing():
        return
    dist = release_dir_with_debs(ctx)
    with Run(ctx) as t:
        root = FreshRoot(t, ctx.certs)
        (rc, out), = root.plays(fleet_vars(t, orvane_install="package", orvane_dist_dir=dist), [[]])
        eq(rc, 0, "play\n%s" % out.decode(errors="replace")[-3000:])
        check_enrolled(t, root)
        check(root.exists("var/lib/dpkg/info/orvane.list"), "installed with dpkg")
        check(TOKEN.encode() not in out, "the token is kept out of the output")
        FRESH_RESULTS.append(("package (.deb)", len(t.standin.requests()), root.recap(out)["changed"]))


def signed_release_copy(dist, work):
    """dist/'s packages signed with a throwaway key by scripts/sign-release.sh,
    with its repositories; returns the signed copy's directory."""
    home = os.path.join(work, "gnupg")
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, GNUPGHOME=home)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Orvane Test <test@orvane.example>",
                    "rsa3072", "sign", "never"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    key = os.path.join(work, "key.asc")
    with open(key, "wb") as f:
        f.write(subprocess.run(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env, check=True,
                               stdout=subprocess.PIPE, timeout=60).stdout)
    subprocess.run(["gpgconf", "--kill", "all"], env=env, timeout=60)
    out = os.path.join(work, "signed")
    os.makedirs(out)
    for path in glob.glob(os.path.join(dist, "*.deb")) + glob.glob(os.path.join(dist, "*.rpm")):
        shutil.copy(path, out)
    subprocess.run(["bash", os.path.join(harness.SOURCE, "scripts", "sign-release.sh"), key, out], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    return out


@case("fresh-root")
def role_enrols_a_fresh_host_from_the_signed_apt_repository(ctx):
    """Package mode from the release's signed apt repository (here on the
    host's own disk, the only source apt has)."""
    if ansible_missing():
        return
    dist = release_dir_with_debs(ctx)
    with Run(ctx) as t:
        signed = signed_release_copy(dist, t.box.path("release"))
        root = FreshRoot(t, ctx.certs)
        shutil.copytree(os.path.join(signed, "repo", "apt"), os.path.join(root.upper, "srv", "orvane", "apt"))
        root.write("etc/apt/sources.list", b"")
        role_vars = fleet_vars(t, orvane_install="package", orvane_apt_repository="file:/srv/orvane/apt",
                               orvane_repository_key=os.path.join(signed, "orvane-archive-keyring.asc"))
        (rc, out), = root.plays(role_vars, [[]])
        eq(rc, 0, "play\n%s" % out.decode(errors="replace")[-3000:])
        check_enrolled(t, root)
        check(root.exists("var/lib/dpkg/info/orvane.list"), "installed with apt")
        check(b"signed-by=/usr/share/keyrings/orvane-archive-keyring.asc" in
              root.read("etc/apt/sources.list.d/orvane.list"), "the repository is pinned to its key")
        FRESH_RESULTS.append(("package (signed apt repository)", len(t.standin.requests()),
                              root.recap(out)["changed"]))


# (host, how it is made, the token, what the play's failure says)
REFUSED_HOSTS = [
    ("os-release ID debian", dict(os_id="debian"), TOKEN,
     b"orvane enrols only hosts whose os-release ID is centos or ubuntu; this host's ID is 'debian'"),
    ("no Wazuh agent", dict(wazuh=False), TOKEN,
     b"no Wazuh agent on this host (/var/ossec/bin/manage_agents is missing)"),
    ("a 31-character token", {}, TOKEN[:31], b"orvane_token holds 31 characters; an application token has 32"),
    ("no token", {}, "", b"orvane_token is not set: give the application token (32 characters), from a vault"),
]


@case("fresh-root")
def role_refuses_hosts_before_any_change(ctx):
    if ansible_missing():
        return
    for name, how, token, message in REFUSED_HOSTS:
        with Run(ctx) as t:
            root = FreshRoot(t, ctx.certs, **how)
            (rc, out), = root.plays(fleet_vars(t, orvane_binary_src=ctx.orvane), [[]], token=token)
            check(rc != 0, "%s: the play fails" % name)
            check(message in out, "%s: the message\n%s" % (name, out.decode(errors="replace")[-3000:]))
            check(not token or token.encode() not in out, "%s: the token is not shown" % name)
            eq(root.recap(out)["changed"], 0, "%s: nothing changed" % name)
            check(not root.exists("opt/orvane"), "%s: nothing installed" % name)
            eq(t.standin.requests(), [], "%s: no request" % name)
            FRESH_RESULTS.append(("refused: " + name, len(t.standin.requests()), root.recap(out)["changed"]))


@case("fresh-root")
def role_reports_a_failed_enrolment_without_the_token(ctx):
    if ansible_missing():
        return
    with Run(ctx) as t:
        t.standin.script([REFUSED_REGISTRATION])
        root = FreshRoot(t, ctx.certs)
        (rc, out), = root.plays(fleet_vars(t, orvane_binary_src=ctx.orvane), [["-vvv"]])
        check(rc != 0, "the play fails")
        check(b"orvane exited with status 1: [fatal] Failed to register the Orvane Agent" in out,
              "the fatal line is shown: %r" % out[-2000:])
        check(TOKEN.encode() not in out, "the token is kept out of -vvv output")
        check(not root.exists("var/lib/orvane/enrolled"), "no marker")
        eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "requests")
        FRESH_RESULTS.append(("failed enrolment (-vvv)", len(t.standin.requests()), root.recap(out)["changed"]))


FRESH_RESULTS = []


# ---------------------------------------------------------------- runner

class Context:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvane", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--jobs", type=int, default=0, help="cases run at once (12; 24 for faults)")
    ap.add_argument("--runner", default="", help="program that runs the installer, e.g. qemu-aarch64-static")
    ap.add_argument("--only", default="", help="comma-separated case names to run")
    ap.add_argument("--version-file", default="", help="the version the binary prints (dist/VERSION)")
    ap.add_argument("group")
    args = ap.parse_args()
    if args.version_file:
        global VERSION
        with open(args.version_file, "rb") as f:
            VERSION = b"Version: " + f.read().strip() + b"\n"

    ctx = Context()
    ctx.orvane = os.path.abspath(args.orvane)
    ctx.certs = certs_dir(args.build_dir)
    ctx.build_dir = os.path.abspath(args.build_dir)
    if args.group == "faults":
        ctx.launcher = peak_rss_launcher(ctx)
    if args.runner:
        harness.RUNNER[:] = [args.runner]
    cases = CASES[args.group]
    if args.only:
        cases = [c for c in cases if c.__name__ in args.only.split(",")]
    if args.group != "cli" and not namespaces_work():
        if os.environ.get("CI") == "true":
            print("cannot make a mount and UTS namespace on this machine (unshare failed)")
            return 1
        print("skipped: this machine cannot make a namespace")
        return 125

    before = host_snapshot()
    failed = 0
    # Most fault rows spend their time waiting (the 30-second wait before the
    # restart, silent peers), not working: more of them run at once.
    jobs = args.jobs or (24 if args.group == "faults" else 12)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(fn, ctx): fn.__name__ for fn in cases}
        for fut in concurrent.futures.as_completed(futures):
            name = futures[fut]
            try:
                fut.result()
                print("PASS %s" % name, flush=True)
            except Exception:
                failed += 1
                print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
    if args.group == "faults" and FAULT_RESULTS:
        print_fault_table()
    if FRESH_RESULTS:
        print("| fresh-root run | requests | changed |")
        for row in FRESH_RESULTS:
            print("| %s | %d | %d |" % row)
    after = host_snapshot()
    if before != after:
        failed += 1
        print("FAIL host changed: %r" % {k: (before[k], after[k]) for k in before if before[k] != after[k]})
    print("%d passed, %d failed" % (len(cases) - min(failed, len(cases)), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
