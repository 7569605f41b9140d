"""Group "setup-success": whole enrolments that succeed."""
import base64
import json
import os
import shutil
import subprocess

import harness
from harness import SUCCESS_INFO, TOKEN, Skip, info_lines

from .common import Run, case, check, eq, our_headers, settings, setup_args, targets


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
    if os.uname().machine != "x86_64":
        raise Skip("the system call filter is written for x86_64")
    if harness.RUNNER:
        raise Skip("the filter is for x86_64 binaries; this one runs under %s" % harness.RUNNER[0])
    with Run(ctx) as t:
        r = t.box.run(old_kernel_launcher(ctx), [ctx.orvane] + setup_args("-threat-response"))
        check(TOKEN.encode() not in r.out + r.err, "the token was printed")
        check_successful_run(t, r)
        calls = t.box.calls()
        eq([(c["tool"], c["fds"]) for c in calls], [(c["tool"], [0, 1, 2]) for c in calls],
           "the tools get descriptors 0 to 2 only")
        check(all(c["release"].startswith("2.6.") for c in calls), "the tools ran under the old kernel's uname")


def rendered_template(port):
    """harness.TEMPLATE as the installer must render it for the stand-in
    collector at 127.0.0.1:`port`, spelt out."""
    return (b"<ossec_config>\n  <client>\n    <server>\n      <address>127.0.0.1</address>\n"
            b"      <port>%d</port>\n      <protocol>tcp</protocol>\n    </server>\n"
            b"  </client>\n</ossec_config>\n" % port)


def unrendered(rendered, port):
    """The template a rendering came from: the manager's address and port
    elements put back to their placeholders (each expected once)."""
    address, port_element = b"<address>127.0.0.1</address>", b"<port>%d</port>" % port
    eq((rendered.count(address), rendered.count(port_element)), (1, 1), "the address and port, once each")
    return rendered.replace(address, b"<address>WAZUH_HOST</address>").replace(port_element,
                                                                            b"<port>WAZUH_PORT</port>")


def check_successful_run(t, r):
    eq(r.rc, 0, "exit status\n%r" % r)
    eq(r.out, settings.version, "stdout")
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
    eq([(c["tool"], c["argv"], c.get("stdin"), c["result"]) for c in calls],
       [("manage_agents", ["-i", key], "y", "added"), ("wazuh-control", ["start"], None, "start"),
        ("wazuh-control", ["restart"], None, "restart")], "tool runs")
    # The wait, from the start tool's end to the restart tool's own start
    # (the time the installer spawned it): 30 seconds, give or take the
    # clock's tick and the tools' exit, whatever the machine's load.
    gap = calls[2]["started"] - calls[1]["time"]
    check(29.9 <= gap <= 31, "start to restart took %.2f s" % gap)
    eq([c["environ"] for c in calls], [t.box.last_env] * 3, "the tools get the installer's environment unchanged")
    eq(t.box.read("ossec/etc/client.keys"), base64.b64decode(key) + b"\n", "imported key")
    eq(t.box.read("ossec/var/run/agent.state"), b"start\nrestart\n", "agent state")
    eq(t.box.read("ossec/etc/ossec.conf"), rendered_template(t.standin.collector_port), "agent configuration")
    eq(os.stat(t.box.path("ossec/etc/ossec.conf")).st_mode & 0o777, 0o644, "configuration mode")


SHIPPED_TEMPLATE = os.path.join(harness.SOURCE, "packaging", "agent.conf")


@case("setup-success")
def shipped_template_makes_the_agent_watch_the_host(ctx):
    """The packaged template renders to well-formed XML with one manager
    address and port, and sets up what a Linux server needs watched. The run
    has SSLKEYLOGFILE set: no TLS key log may appear, and nothing else
    changes: the Wazuh tools get the installer's environment as it was."""
    import xml.etree.ElementTree as ET
    with open(SHIPPED_TEMPLATE, "rb") as f:
        template = f.read()
    with Run(ctx, template=template) as t:
        keylog = t.box.path("tls-keys.log")
        r = t.run(*setup_args(), env={"SSLKEYLOGFILE": keylog})
        eq((r.rc, r.out, r.err), (0, settings.version, info_lines(SUCCESS_INFO)), "run")
        check(not os.path.exists(keylog), "a TLS key log was written")
        calls = t.box.calls()
        eq([(c["tool"], c["environ"].get("SSLKEYLOGFILE")) for c in calls],
           [("manage_agents", keylog), ("wazuh-control", keylog), ("wazuh-control", keylog)],
           "the tools get SSLKEYLOGFILE as it was set")
        eq([c["environ"] for c in calls], [t.box.last_env] * 3, "the tools get the installer's environment unchanged")
        rendered = t.box.read("ossec/etc/ossec.conf")
        port = str(t.standin.collector_port).encode()
        eq(unrendered(rendered, t.standin.collector_port), template, "rendered")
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
             sorted(["/var/log/sysl*og", "/var/log/aut*h.log", "/var/log/dpk*g.log", "/var/log/messag*es",
                     "/var/log/secur*e", "/var/log/yu*m.log", "/var/log/dn*f.log", "/var/log/audit/audi*t.log"])),
            ("active response left to the agent", root.findall("active-response"), []),
        ]
        for what, actual, expected in sections:
            eq(actual, expected, what)
        check_log_collection(root.findall("localfile/location"))


# /var/log of each family, rotated files included, and what the agent must
# read there: each family's system and authentication logs, its package
# manager's log, and the audit log where auditd runs.
LOG_TREES = [
    ("CentOS 7", ["messages", "messages-20261213", "secure", "secure-20261213", "yum.log", "cron", "maillog",
                  "audit/audit.log", "audit/audit.log.1"],
     ["messages", "secure", "yum.log", "audit/audit.log"]),
    ("CentOS Stream 9", ["messages", "secure", "dnf.log", "dnf.librepo.log", "dnf.rpm.log", "hawkey.log",
                         "audit/audit.log"],
     ["messages", "secure", "dnf.log", "audit/audit.log"]),
    ("Ubuntu", ["syslog", "syslog.1", "syslog.2.gz", "auth.log", "auth.log.1", "dpkg.log", "dpkg.log.1",
                "kern.log", "apt/history.log"],
     ["syslog", "auth.log", "dpkg.log"]),
    ("Ubuntu with auditd", ["syslog", "auth.log", "dpkg.log", "audit/audit.log", "audit/audit.log.1"],
     ["syslog", "auth.log", "dpkg.log", "audit/audit.log"]),
]


def check_log_collection(locations):
    """Each <location> as the agent treats it (how the real agent behaves):
    a literal path that does not exist is an ERROR line at every start; a
    pattern with "*" that matches nothing logs nothing, and the files it
    matches are read."""
    import glob
    import tempfile
    for family, present, wanted in LOG_TREES:
        with tempfile.TemporaryDirectory() as tree:
            for rel in present:
                harness.write_file(os.path.join(tree, rel), b"")
            errors, read = [], []
            for e in locations:
                path = tree + e.text[len("/var/log"):]
                if "*" in e.text:
                    read += sorted(os.path.relpath(m, tree) for m in glob.glob(path))
                elif os.path.exists(path):
                    read.append(os.path.relpath(path, tree))
                else:
                    errors.append("ERROR: (1103): Could not open file '%s'" % e.text)
            eq(errors, [], "%s: ERROR lines in ossec.log" % family)
            eq(sorted(read), sorted(wanted), "%s: the logs read" % family)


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
def wazuh_3_agents_have_ossec_control(ctx):
    """Before Wazuh 4.2 the control tool was ossec-control: where it exists it
    runs (the sandboxes have 4.x's wazuh-control alone), with the same
    output."""
    with Run(ctx, control="ossec-control") as t:
        r = t.run(*setup_args("-helper"))
        eq((r.rc, r.out, r.err), (0, settings.version, info_lines(SUCCESS_INFO)), "run")
        eq([(c["tool"], c["argv"], c["result"]) for c in t.box.calls()][1:],
           [("ossec-control", ["start"], "start"), ("ossec-control", ["restart"], "restart")], "tool runs")


STANDIN_SYSTEMCTL = os.path.join(harness.SOURCE, "tests", "standin", "systemctl")
ENABLE_REFUSED = "[debug] Failed to enable the Orvane Agent at boot: /bin/systemctl enable wazuh-agent: exit status 1"


def boot_case(name, init, unit, enabled, enable_fails, args, calls, debug=None):
    """A host where systemd is the init (or not), with the agent's unit
    installed (in /run/systemd/system) or not, enabled or not, and a
    systemctl that enables it or refuses; the stand-in systemctl takes the
    host's place. The run prints what a successful run prints, plus the
    `debug` line after the restart, exits 0 and reports Completed."""
    def run_case(ctx):
        if not (os.path.isdir("/run/systemd") and os.path.exists("/usr/bin/systemctl")):
            raise Skip("no /run/systemd and /usr/bin/systemctl to lay the stand-in over")
        with Run(ctx) as t:
            shutil.copy2(STANDIN_SYSTEMCTL, t.box.path("systemctl"))
            os.makedirs(t.box.path("run-systemd", "standin"))
            if init:
                os.makedirs(t.box.path("run-systemd", "system"))
            if unit:
                t.box.write("run-systemd/system/wazuh-agent.service", b"[Unit]\nDescription=Wazuh agent\n")
            if enabled:
                t.box.write("run-systemd/standin/enabled/wazuh-agent.service", b"")
            if enable_fails:
                t.box.write("run-systemd/standin/enable.fails", b"")
            r = t.run(*setup_args(*args))
            err = info_lines(SUCCESS_INFO[:-1]) + (debug.encode() + b"\n" if debug else b"") + \
                info_lines(SUCCESS_INFO[-1:])
            eq((r.rc, r.out, r.err), (0, settings.version, err), "run")
            eq(t.standin.requests()[-1]["body"], '{"status":"Completed"}', "status report")
            log = t.box.read("run-systemd/standin/calls.jsonl") or b""
            eq([(c["argv"], c["result"]) for c in map(json.loads, log.splitlines())], calls, "systemctl runs")
            eq(os.path.exists(t.box.path("run-systemd/standin/enabled/wazuh-agent.service")),
               enabled or (init and unit and not enable_fails), "enabled at boot")
    run_case.__name__ = "boot_" + name
    return run_case


CHECKED_ENABLED = (["is-enabled", "--quiet", "wazuh-agent"], "disabled")
ENABLED_NOW = (["enable", "wazuh-agent"], "enabled")
for _boot in (
        boot_case("enabled_where_systemd_is_the_init", True, True, False, False, ["-helper"],
                  [CHECKED_ENABLED, ENABLED_NOW]),
        boot_case("enable_refused_is_a_debug_line", True, True, False, True, ["-helper"],
                  [CHECKED_ENABLED, (["enable", "wazuh-agent"], "refused")], ENABLE_REFUSED),
        boot_case("enable_refused_prints_nothing", True, True, False, True, [],
                  [CHECKED_ENABLED, (["enable", "wazuh-agent"], "refused")]),
        boot_case("enabled_already", True, True, True, False, ["-helper"],
                  [(["is-enabled", "--quiet", "wazuh-agent"], "enabled")]),
        boot_case("no_unit", True, False, False, False, ["-helper"], []),
        boot_case("another_init", False, False, False, False, ["-helper"], [])):
    case("setup-success")(_boot)
