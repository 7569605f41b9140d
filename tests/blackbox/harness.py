"""What the black-box cases share: running the real orvane binary, on its
real fixed paths inside a private mount and UTS namespace, against the
stand-in installation API, log collector and Wazuh tools."""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "standin")
PYTHON = "/usr/bin/python3"
TOKEN = "0123456789abcdef0123456789abcdef"
RUN_LIMIT = 120  # seconds any one installer run may take

SUCCESS_INFO = [
    "Checking connections",
    "Connection checks successful",
    "Registering the Orvane Agent",
    "Orvane Agent registered successfully",
    "Writing the Orvane Agent config file",
    "Orvane Agent config file written successfully",
    "Linking the Orvane Agent to the manager",
    "Orvane Agent linked successfully",
    "Starting the Orvane Agent...",
    "Orvane Agent started successfully",
    "Gathering data to apply groups to the Orvane Agent",
    "Success! Your Orvane Agent is configured and working",
]

TEMPLATE = (b"<ossec_config>\n  <client>\n    <server>\n      <address>WAZUH_HOST</address>\n"
            b"      <port>WAZUH_PORT</port>\n      <protocol>tcp</protocol>\n    </server>\n"
            b"  </client>\n</ossec_config>\n")


# A program that runs the installer (qemu-aarch64-static for the aarch64
# binary); empty to run it directly.
RUNNER = []


class Skip(Exception):
    pass


def certs_dir(build_dir):
    d = os.path.join(build_dir, "test-certs")
    subprocess.run(["bash", os.path.join(STANDIN, "make_certs.sh"), d], check=True)
    return d


def namespaces_work():
    r = subprocess.run(["unshare", "--mount", "--uts", "--propagation", "private", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


class StandIn:
    """The stand-in API and collector in a child process, ended on close."""

    def __init__(self, certs):
        self.dir = tempfile.mkdtemp(prefix="orvane-standin-")
        ready = os.path.join(self.dir, "ready.json")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(STANDIN, "standin.py"), "--cert", os.path.join(certs, "server.pem"),
             "--key", os.path.join(certs, "server.key"), "--ready-file", ready, "--lifetime", "900"])
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if time.time() > deadline:
                self.close()
                raise RuntimeError("stand-in did not start")
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        self.api_port = info["api_port"]
        self.collector_port = info["collector_port"]
        self.control_port = info["control_port"]

    @property
    def api_url(self):
        return "https://127.0.0.1:%d/" % self.api_port

    def _control(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), method=method,
                                     data=None if body is None else json.dumps(body).encode())
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def script(self, rules):
        self._control("POST", "/script", rules)

    def requests(self):
        return self._control("GET", "/requests")

    def stats(self):
        return self._control("GET", "/stats")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def write_file(path, data, mode=0o644):
    """`data` at `path`, its directories made, with `mode`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def install_standins(bin_dir, control="wazuh-control"):
    """The stand-in Wazuh tools in `bin_dir`, the control tool named `control`."""
    for tool, name in (("manage_agents", "manage_agents"), ("wazuh-control", control), ("common.py", "common.py")):
        shutil.copy2(os.path.join(STANDIN, "wazuh", tool), os.path.join(bin_dir, name))


class Sandbox:
    """One fixture tree, laid over the fixed paths by sandbox.sh."""

    def __init__(self, certs, standin, yaml=None, os_release=b'NAME="CentOS Linux"\nID="centos"\n',
                 hostname="web-01", dbus_machine_id=b"0123456789abcdef0123456789abcdef\n",
                 etc_machine_id=b"fedcba9876543210fedcba9876543210\n", template=TEMPLATE,
                 control="wazuh-control"):
        self.dir = tempfile.mkdtemp(prefix="orvane-box-")
        self.standin = standin
        opt = self.path("opt-orvane")
        os.makedirs(os.path.join(opt, "templates", "wazuh"))
        if yaml is None:
            yaml = ("api_url: %s\nlog_url: 127.0.0.1\nlog_port: %d\nwazuh_config_path: /var/ossec/etc/ossec.conf\n"
                    % (standin.api_url, standin.collector_port))
        if yaml is not False:
            self.write("opt-orvane/orvane.yml", yaml.encode() if isinstance(yaml, str) else yaml)
        if template is not None:
            self.write("opt-orvane/templates/wazuh/agent.conf", template)
        self.write("os-release", os_release)
        self.write("hostname", hostname.encode())
        if dbus_machine_id is not None:
            self.write("dbus-machine-id", dbus_machine_id)
        if etc_machine_id is not None:
            self.write("etc-machine-id", etc_machine_id)
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            bundle = f.read()
        with open(os.path.join(certs, "ca.pem"), "rb") as f:
            bundle += b"\n" + f.read()
        self.write("ca-certificates.crt", bundle)
        # The Wazuh installation with the stand-in tools, laid out as every
        # 4.x agent has them (the control tool is wazuh-control); `control`
        # names it as an older agent did (ossec-control).
        os.makedirs(self.path("ossec/bin"))
        os.makedirs(self.path("ossec/etc"))
        os.makedirs(self.path("ossec/standin"))
        install_standins(self.path("ossec/bin"), control)
        self.write("ossec/etc/ossec.conf", b"<ossec_config>old</ossec_config>\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, rel, data, mode=0o644):
        write_file(self.path(rel), data, mode)

    def read(self, rel):
        try:
            with open(self.path(rel), "rb") as f:
                return f.read()
        except OSError:
            return None

    def tool_mode(self, tool, mode, action=None):
        name = tool + ("." + action if action else "") + ".mode"
        self.write(os.path.join("ossec/standin", name), mode.encode())

    def calls(self):
        data = self.read("ossec/standin/calls.jsonl") or b""
        return [json.loads(line) for line in data.decode().splitlines() if line]

    def command(self, orvane, args):
        return ["unshare", "--mount", "--uts", "--propagation", "private", "--", "/bin/sh",
                os.path.join(HERE, "sandbox.sh"), self.dir] + RUNNER + [orvane] + list(args)

    def run(self, orvane, args, env=None, timeout=RUN_LIMIT):
        full_env = dict(os.environ)
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                     "SSL_CERT_FILE", "SSL_CERT_DIR"):
            full_env.pop(name, None)
        full_env.update(env or {})
        # The sandbox's shell sets PWD to its working directory when the two
        # differ (as under ctest): give it the true one, so that the tools'
        # environment can be compared with what the installer was given.
        full_env["PWD"] = os.getcwd()
        self.last_env = full_env
        started = time.time()
        r = subprocess.run(self.command(orvane, args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=timeout, env=full_env)
        return Result(r.returncode, r.stdout, r.stderr, time.time() - started)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Result:
    def __init__(self, rc, out, err, seconds):
        self.rc, self.out, self.err, self.seconds = rc, out, err, seconds

    def __repr__(self):
        return "rc=%d\nstdout=%r\nstderr=%s" % (self.rc, self.out, self.err.decode("utf-8", "replace"))


def run_plain(orvane, args, tty=False):
    """Runs orvane directly (no namespace); with tty, standard error is a
    pseudo-terminal."""
    if not tty:
        r = subprocess.run(RUNNER + [orvane] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=RUN_LIMIT)
        return Result(r.returncode, r.stdout, r.stderr, 0)
    master, slave = pty.openpty()
    proc = subprocess.Popen(RUNNER + [orvane] + list(args), stdout=subprocess.PIPE, stderr=slave,
                            stdin=subprocess.DEVNULL)
    os.close(slave)
    err = b""
    deadline = time.time() + 20
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            err += chunk
        elif proc.poll() is not None:
            break
    out = proc.stdout.read()
    proc.wait(10)
    os.close(master)
    return Result(proc.returncode, out, err.replace(b"\r\n", b"\n"), 0)


def info_lines(lines):
    return "".join("[info] %s\n" % l for l in lines).encode()


def host_snapshot():
    """What the suite must leave unchanged on the host."""
    snap = {"hostname": os.uname().nodename}
    for p in ("/opt/orvane", "/var/ossec"):
        snap[p] = os.path.exists(p)
    for p in ("/etc/machine-id", "/var/lib/dbus/machine-id", "/etc/os-release",
              "/etc/ssl/certs/ca-certificates.crt", "/etc/hosts"):
        try:
            with open(p, "rb") as f:
                snap[p] = f.read()
        except OSError:
            snap[p] = None
    return snap
