"""Group "faults": the table of failing runs (FAULTS), one case per row, and
the table of their results (print_fault_table)."""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time

import harness
from harness import TEMPLATE, TOKEN, info_lines

from .full_runs import rendered_template
from .common import (CHECKED, CHECKING, CONFIGURING, LINKING, REFUSED_REGISTRATION, REGISTERED, STARTING, WAITED,
                     Run, case, check, eq, reserved_port, settings, setup_args, targets)


FAULT_RESULTS = []


def peak_rss_launcher(ctx):
    """bench/peak_rss.c, built once per version of its source."""
    source = os.path.join(harness.SOURCE, "bench", "peak_rss.c")
    with open(source, "rb") as f:
        exe = os.path.join(ctx.build_dir, "peak_rss-" + hashlib.sha256(f.read()).hexdigest()[:12])
    if not os.path.exists(exe):
        tmp = "%s.%d.tmp" % (exe, os.getpid())
        subprocess.run(["gcc", "-static", "-Os", "-o", tmp, source], check=True)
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


def rejected_link(rule, result, old=b"", left=None):
    """A client.keys holding `old` (empty: none), that manage_agents leaves
    as it is (or as `left`)."""
    def prepare(t):
        t.box.write("ossec/etc/client.keys", old, 0o640)
        if rule:
            t.standin.script([rule])

        def after(t, r):
            eq([c["result"] for c in t.box.calls()], [result], "manage_agents ran")
            eq(t.box.read("ossec/etc/client.keys"), old if left is None else left, "client.keys")
        return after
    return prepare


# A linking key as the service might send it: "001 web-01 any <secret>".
KEY_LINE = b"001 web-01 any " + b"0a1b2c3d" * 8
KEY = base64.b64encode(KEY_LINE).decode()


GO_READABLE_LOOKUP = ('{"data":{"id":"agt-0001","status":"Pending","linking_key":"%s","note":"cut \\ud83d",'
                      '"size":1e400,"count":%s}}' % (KEY, "9" * 400))


def imported_key(key, rule=None):
    """The lookup answers with `key` (or as `rule` says); an old key of agent
    001 from another manager is in client.keys, and only the key's line is
    there after."""
    def prepare(t):
        t.box.write("ossec/etc/client.keys", b"001 oldhost any 00ff\n", 0o640)
        t.standin.script([rule or lookup_answer(key)])

        def after(t, r):
            eq(t.box.read("ossec/etc/client.keys"), KEY_LINE + b"\n", "client.keys")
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
        port = reserved_port(t)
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
START_FAILED = ("[debug] Failed to start the Orvane Agent: exit status 1\n"
                "[debug] Failed to start the Orvane Agent: Failed to start the Orvane Agent\n"
                "[fatal] Failed to start the Orvane Agent\n")
PEAK_RSS_LIMIT = 40 << 20  # what a run may use, whatever the answers


# A row's `seconds` is the installer's own run, from its exec to its exit:
# the lower bound is the limit the product promises (60 s for an API call,
# 10 s for a TLS handshake, 1 s for the collector), the upper one that limit
# and a few seconds for the rest of the run on a loaded machine, never the
# next limit a fault could fall through to.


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

# (fault, how to make it, the last line of standard error, exit status, old
# configuration kept). Every case also checks that no process it started is
# left and records its peak RSS and time.
FAULTS = [
    Fault("API silent at the ping", script(silent(PING)), FATAL_API, 1, True, through=CHECKING,
          tail=FATAL_API + "\n", seconds=(60, 65)),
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
    # (the run goes past that step, to a failure planted at the next one:
    # the lookup, or for the lookup the start) and past it (that step fails).
    ("%s answer %s of %s, %s" % (where, size_name, kind, form),
     both(script(dict(rule, happy=True, times=0, pad={"kind": kind, "bytes": size},
                      **({"gzip": True} if form == "gzip" else {"chunked": True} if form == "chunked" else {})),
                 *([dict(LOOKUP, status="500 Internal Server Error")] if rule is REGISTER else [])),
          tool("wazuh-control", "fail 1" if rule is LOOKUP else None, "start")),
     fatal if size >= BODY_LIMIT else next_fatal, 1, size >= BODY_LIMIT or rule is REGISTER)
    for where, rule, fatal, next_fatal in (("registration", REGISTER, FATAL_REGISTER, FATAL_LOOKUP),
                                           ("lookup", LOOKUP, FATAL_LOOKUP, FATAL_START))
    for kind in ("array", "members", "deep", "string")
    for size_name, size, forms in (
        ("just under 4 MiB", BODY_LIMIT - 4096, ("plain", "gzip", "chunked") if where == "registration" else ("gzip",)),
        ("of 8 MiB", 8 << 20, ("chunked",) if where == "registration" and kind == "string" else ()),
        ("of 30 MiB", 30 << 20, ("gzip",) if where == "registration" or kind == "string" else ()))
    for form in forms
] + [
    # The collector gets one second: the run ends then, after the two API
    # calls before it (which take seconds of their own under the sanitizers
    # on a loaded machine); far short of the kernel's two minutes of SYN
    # retries. The unit tests pin the second itself (DialTcp's limit, and
    # the limit the setup sequence passes).
    Fault("log collector dropping packets", dropping_collector, FATAL_COLLECTOR, 1, True, seconds=(1, 10)),
    Fault("manage_agents missing", tool("manage_agents", remove=True), FATAL_LINK, 1, False, args=HELPER,
          through=LINKING, reported=True,
          tail="[debug] Failed to link the agent to the manager: fork/exec /var/ossec/bin/manage_agents: "
               "no such file or directory\n" + LINK_FAILED),
    ("manage_agents not executable", tool("manage_agents", chmod=0o644), FATAL_LINK, 1, False),
    ("manage_agents killed by a signal", tool("manage_agents", "signal 9"), FATAL_LINK, 1, False),
    # The start fails, after the link: the run need not wait for the restart.
    Fault("manage_agents printing 64 MiB", both(tool("manage_agents", "flood"), tool("wazuh-control", "fail 1", "start")),
          FATAL_START, reported=True),
    # It closes its input before reading the answer, so it imports nothing and fails: the installer
    # reports that (and is not killed by the closed pipe).
    ("manage_agents closing its input at once", tool("manage_agents", "close-stdin"), FATAL_LINK, 1, False),
    ("wazuh-control missing", tool("wazuh-control", remove=True), FATAL_START, 1, False),
    ("wazuh-control not executable", tool("wazuh-control", chmod=0o644), FATAL_START, 1, False),
    Fault("wazuh-control killed by a signal", tool("wazuh-control", "signal 9", "start"), FATAL_START, 1, False,
          args=HELPER, through=STARTING, reported=True,
          tail="[debug] Failed to start the Orvane Agent: signal: killed\n"
               "[debug] Failed to start the Orvane Agent: Failed to start the Orvane Agent\n"
               "[fatal] Failed to start the Orvane Agent\n"),
    ("wazuh-control printing 64 MiB", tool("wazuh-control", "flood"), SUCCESS, 0, False),
    ("wazuh-control closing its input at once", tool("wazuh-control", "close-stdin"), SUCCESS, 0, False),
    # The control tool tests the configuration first, as the real one does:
    # a rendering its daemons reject fails the start.
    Fault("agent template that is not well-formed XML",
          written("opt-orvane/templates/wazuh/agent.conf", TEMPLATE.replace(b"</client>", b"")), FATAL_START,
          args=HELPER, through=STARTING, reported=True, tail=START_FAILED),
    Fault("agent template naming no manager",
          written("opt-orvane/templates/wazuh/agent.conf", b"<ossec_config><client></client></ossec_config>\n"),
          FATAL_START, args=HELPER, through=STARTING, reported=True, tail=START_FAILED),
    Fault("configuration directory read-only", marker_file("ossec-etc-readonly"), FATAL_WRITE, 1, True,
          args=HELPER, through=CONFIGURING, reported=True,
          tail="[debug] Failed to write the Orvane Agent config file: Failed to remove the existing agent config "
               "file\n[fatal] Failed to write the Orvane Agent config\n"),
    # The same as a directory root may not write to.
    Fault("configuration directory without write permission",
          both(marker_file("no-dac-override"), lambda t: os.chmod(t.box.path("ossec/etc"), 0o555)), FATAL_WRITE, 1,
          True, args=HELPER, through=CONFIGURING, reported=True,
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
    # (The registration, which carries the id, is as far as these need to go.)
    Fault("first machine id a link to /dev/zero",
          both(odd_file("zero", "dbus-machine-id"), script(REFUSED_REGISTRATION), after_run(request_body(1))),
          FATAL_REGISTER, args=("-name", "named"), kept=True, requests=FIRST_STEPS),
    Fault("first machine id of 100 MiB",
          both(odd_file("big", "dbus-machine-id"), script(REFUSED_REGISTRATION), after_run(request_body(1))),
          FATAL_REGISTER, args=("-name", "named"), kept=True, requests=FIRST_STEPS),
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
    Fault("token of 16 two-byte characters", script(REFUSED_REGISTRATION), token="\u00e9" * 16, kept=True,
          through=REGISTERED, tail=FATAL_REGISTER + "\n", requests=FIRST_STEPS),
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
    Fault("manage_agents rejecting the link: " + name, rejected_link(rule, result, old, left), args=HELPER,
          env=env, through=LINKING, reported=True, tail=NOT_IMPORTED + reason + "\n" + LINK_FAILED)
    for name, rule, result, env, old, left, reason in (
        # The tool skips what is not base64: this decodes to bytes with no space.
        ("malformed key", lookup_answer("not base64!"), "invalid-key", {}, b"", None,
         "the linking key has fewer than four fields"),
        ("empty key", lookup_answer(""), "invalid-key", {}, b"", None, "the linking key is empty"),
        ("key of three fields", lookup_answer(base64.b64encode(b"001 web-01 any").decode()), "invalid-key", {}, b"",
         None, "the linking key has fewer than four fields"),
        ("answer n from the environment", None, "not-added", {"OSSEC_ACTION_CONFIRMED": "n"}, b"", None,
         "/var/ossec/etc/client.keys holds no key for agent 001"),
        # A host enrolled before (another customer, a rebuilt manager): agent
        # IDs start again at 001, so the old line has the new key's ID.
        ("answer n, a stale key of the same agent ID", None, "not-added", {"OSSEC_ACTION_CONFIRMED": "n"},
         b"001 oldhost any 00ff\n", None, "/var/ossec/etc/client.keys holds another key for agent 001"),
        ("answer n, the agent ID's entry removed", None, "not-added", {"OSSEC_ACTION_CONFIRMED": "n"},
         b"001 !oldhost any 00ff\n", None, "/var/ossec/etc/client.keys holds another key for agent 001"),
        ("a removed agent's key", lookup_answer(base64.b64encode(b"001 !web-01 any 00ff").decode()), "added", {},
         b"", b"001 !web-01 any 00ff\n",
         "/var/ossec/etc/client.keys holds the key for agent 001 only as an entry the agent skips"))
] + [
    # manage_agents skips every character outside the base64 alphabet: a
    # wrapped key, or one ending in a line break, is imported and linked.
    Fault("linking key " + name, imported_key(key), SUCCESS, 0, False)
    for name, key in (("wrapped at 76 columns", KEY[:76] + "\n" + KEY[76:] + "\n"),
                      ("ending in a line break", KEY + "\r\n"))
] + [
    # The lookup's answer read as the service's clients read it: a lone
    # surrogate and numbers no double holds in members the record lacks, and
    # nothing after the first value waited for or counted.
    Fault("lookup answer read as the clients read it: " + name, imported_key(None, dict(
        {"prefix": "/v1/agents/agt-0001?", "body": GO_READABLE_LOOKUP + tail}, **rule)), SUCCESS, 0, False)
    for name, tail, rule in (
        ("more than the body limit after its value", " " + "x" * (5 << 20), {}),
        ("its connection left open short of its length", "", {"content_length": len(GO_READABLE_LOOKUP) + 100,
                                                                "hold": 20}))
] + [
    # Also: a start that floods both output streams (64 MiB each) is drained,
    # and what manage_agents writes on standard error shows on the console.
    Fault("wazuh-control restart failing after a flooding start",
          both(tool("wazuh-control", "flood", "start"), tool("wazuh-control", "fail 1", "restart"),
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
          seconds=(10, 13),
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
    # -token=VALUE, one argument: the empty -token before it is overridden.
    Fault("token given as -token=VALUE looked for in the process list", watch_command_line, FATAL_API, kept=True,
          args=("-token=" + TOKEN,), token=""),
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
            eq(r.out, settings.version, "stdout")
            lines = r.err.decode(errors="replace").splitlines()
            whole = row.stderr(t)
            if whole is not None:
                eq(r.err, whole, "stderr")
            elif row.last is None:
                # Standard error is closed or /dev/full in the sandbox, so it
                # shows nothing whatever the installer does; what the
                # installer can get wrong is where its lines go instead: not
                # to standard output (above), nor into a file it opened on
                # descriptor 2 (the configuration and key, below).
                eq(t.box.read("ossec/etc/client.keys").count(b"[info]"), 0, "log lines in client.keys")
            else:
                eq(lines[-1:], [row.last], "last line\n%r" % r)
            if row.kept:
                conf = t.box.read("ossec-conf-after") if row.name == "configuration directory full" else \
                    t.box.read("ossec/etc/ossec.conf")
                eq(conf, OLD_CONF, "the old agent configuration")
            if row.status == 0:
                eq(t.box.read("ossec/etc/ossec.conf"), rendered_template(t.standin.collector_port),
                   "agent configuration")
            if row.requests is not None:
                eq(targets(t.standin.requests()), row.requests, "requests")
            if row.reported:
                reported_failed(t)
            elif row.reported is False:
                eq([q for q in t.standin.requests() if q["method"] == "PATCH"], [], "no status report")
            # The installer's own run, from its exec to its exit, as the
            # launcher saw it: the sandbox's making and the stand-ins'
            # start are not in it.
            with open(rss_file) as f:
                figures = dict(line.split() for line in f.read().splitlines())
            rss, seconds = int(figures["peak_rss_kib"]), int(figures["run_ms"]) / 1000.0
            if row.seconds:
                check(row.seconds[0] <= seconds <= row.seconds[1], "the run ended after %.2f s" % seconds)
            if not ctx.sanitized:  # the sanitizers' shadow memory is not the installer's
                check(0 < rss * 1024 < PEAK_RSS_LIMIT, "peak RSS of %.1f MiB" % (rss / 1024.0))
            if callable(after):
                after(t, r)
            time.sleep(0.2)
            eq(leftover_processes(marker), [], "processes left behind")
            FAULT_RESULTS.append((row.name, lines[-1] if lines else "(nothing on standard error)", row.status, rss,
                                  seconds))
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

