"""Group "fresh-root": the Ansible role against a fresh Debian root (cached,
under an overlay), through its chroot connection."""
import glob
import json
import os
import re
import shutil
import subprocess
import threading

import harness
from harness import TOKEN

from .common import REFUSED_REGISTRATION, Run, case, check, eq, targets
from .fleet import ROLES, need_ansible, recap
from .full_runs import unrendered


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
            os.makedirs(os.path.join(self.upper, "var/ossec/bin"))
            harness.install_standins(os.path.join(self.upper, "var/ossec/bin"))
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
    with open(os.path.join(harness.SOURCE, "packaging", "agent.conf"), "rb") as f:
        eq(unrendered(root.read("var/ossec/etc/ossec.conf"), t.standin.collector_port), f.read(),
           "the agent configuration, from the packaged template")
    calls = [json.loads(line) for line in root.read("var/ossec/standin/calls.jsonl").decode().splitlines()]
    eq([(c["tool"], c["argv"][:1]) for c in calls],
       [("manage_agents", ["-i"]), ("wazuh-control", ["start"]), ("wazuh-control", ["restart"])], "tools run")
    check(root.exists("var/lib/orvane/enrolled"), "the marker is written")


@case("fresh-root")
def role_enrols_a_fresh_host_from_the_binary(ctx):
    """Binary mode on a host with nothing of orvane: check mode first (it
    sends nothing and creates nothing), then the enrolment, then a play that
    changes nothing."""
    need_ansible()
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
    need_ansible()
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
    need_ansible()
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
    need_ansible()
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
    need_ansible()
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

