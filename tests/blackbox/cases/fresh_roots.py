"""Group "fresh-root": the Ansible role against a fresh Debian root (cached,
under an overlay), through its chroot connection."""
import base64
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import harness
from harness import TOKEN

from .common import REFUSED_REGISTRATION, Run, case, check, eq, reserved_port, targets
from .fleet import ROLES, ThrowawayKey, need_ansible, recap
from .full_runs import unrendered


FRESH_ROOT = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "orvane-fleet",
                          "bookworm-minbase-curl")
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
    modules, python3-apt for its apt module and curl, which cloud images
    carry, for the cloud-init example) made once and cached: each case lays
    a writable layer over it. Nothing of orvane is in it."""
    with FRESH_ROOT_LOCK:
        if os.path.exists(os.path.join(FRESH_ROOT, "usr/bin/python3")):
            return FRESH_ROOT
        if not shutil.which("debootstrap"):
            raise AssertionError("debootstrap is not installed")
        tmp = FRESH_ROOT + ".%d.tmp" % os.getpid()
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(os.path.dirname(FRESH_ROOT), exist_ok=True)
        r = subprocess.run(["debootstrap", "--variant=minbase", "--include=python3,python3-apt,curl", "bookworm", tmp,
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
        lines = ["export HOME=%s/home ANSIBLE_LOCAL_TEMP=%s/ansible-local" % (self.dir, self.dir),
                 "export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_HOST_KEY_CHECKING=0",
                 "export ANSIBLE_ROLES_PATH=%s ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3" % ROLES,
                 "mkdir -p $HOME"]
        for i, extra in enumerate(runs, start=1):
            lines.append("ansible-playbook -i '%s,' -c community.general.chroot %s %s > %s/play%d.txt 2>&1; "
                         "echo $? > %s/rc%d" % (merged, " ".join(extra), os.path.join(self.dir, "play.yml"),
                                                self.dir, i, self.dir, i))
        self.mounted(lines)
        out = []
        for i in range(1, len(runs) + 1):
            with open(os.path.join(self.dir, "play%d.txt" % i), "rb") as f:
                text = f.read()
            with open(os.path.join(self.dir, "rc%d" % i)) as f:
                out.append((int(f.read()), text))
        return out

    def mounted(self, lines, timeout=900):
        """Runs shell `lines` in a private mount namespace where the root is
        mounted (merged/, with /proc and /dev)."""
        merged = os.path.join(self.dir, "merged")
        prelude = ["set -e",
                   'mount -t overlay overlay -o "lowerdir=%s,upperdir=%s,workdir=%s" "%s"'
                   % (self.base, self.upper, os.path.join(self.dir, "work"), merged),
                   'mount -t proc proc "%s/proc"' % merged, 'mount --rbind /dev "%s/dev"' % merged, "set +e"]
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            "\n".join(prelude + lines)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
        eq(r.returncode, 0, "namespace script: %r" % r.stdout[-2000:])

    def recap(self, text):
        return recap(text, os.path.join(self.dir, "merged").encode())

    def leftovers(self):
        """What a run left in the root's /tmp and /var/tmp."""
        found = []
        for d in ("tmp", "var/tmp"):
            path = os.path.join(self.upper, d)
            if os.path.isdir(path):
                found += [os.path.join(d, n) for n in os.listdir(path)]
        return sorted(found)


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
        signed = signed_release_copy(os.path.dirname(ctx.orvane), t.box.path("release"), binary=ctx.orvane)
        root = FreshRoot(t, ctx.certs)
        role_vars = fleet_vars(t, orvane_dist_dir=signed, orvane_release_key_fingerprint=fingerprint(signed))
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
        eq(root.leftovers(), [], "the staging directory is removed")


def release_dir_with_debs(ctx):
    """The release directory of the binary under test, which must hold the .deb."""
    dist = os.path.dirname(ctx.orvane)
    if not glob.glob(os.path.join(dist, "orvane_*_amd64.deb")):
        raise AssertionError("no .deb beside %s" % ctx.orvane)
    return dist


@case("fresh-root")
def role_enrols_a_fresh_host_from_the_package(ctx):
    """Package mode from the release's signed files, the version named: check
    mode says what it would do and copies nothing; the play installs the
    package it verified, enrols and leaves no staged file."""
    need_ansible()
    dist = release_dir_with_debs(ctx)
    with Run(ctx) as t:
        signed = signed_release_copy(dist, t.box.path("release"))
        deb = os.path.basename(glob.glob(os.path.join(signed, "orvane_*_amd64.deb"))[0])
        root = FreshRoot(t, ctx.certs)
        # The version named (the other package-file cases take the newest).
        role_vars = fleet_vars(t, orvane_install="package", orvane_dist_dir=signed,
                               orvane_release_key_fingerprint=fingerprint(signed),
                               orvane_version="'%s'" % deb[len("orvane_"):-len("_amd64.deb")])
        (rc, out), = root.plays(role_vars, [["--check"]])
        eq(rc, 0, "check mode\n%s" % out.decode(errors="replace")[-3000:])
        check(b"check mode: %s would be copied to a directory only root can enter" % deb.encode() in out,
              "check mode says what it would do\n%s" % out.decode(errors="replace")[-3000:])
        check(not root.exists("opt/orvane") and not root.exists("var/lib/dpkg/info/orvane.list"), "nothing installed")
        eq((t.standin.requests(), root.leftovers()), ([], []), "check mode sends nothing and copies nothing")
        FRESH_RESULTS.append(("package (.deb), --check", 0, root.recap(out)["changed"]))
        (rc, out), = root.plays(role_vars, [[]])
        eq(rc, 0, "play\n%s" % out.decode(errors="replace")[-3000:])
        check_enrolled(t, root)
        check(root.exists("var/lib/dpkg/info/orvane.list"), "installed with dpkg")
        check(TOKEN.encode() not in out, "the token is kept out of the output")
        eq(root.leftovers(), [], "the staging directory is removed")
        FRESH_RESULTS.append(("package (.deb)", len(t.standin.requests()), root.recap(out)["changed"]))


def signed_release_copy(dist, work, binary=None):
    """dist/'s packages (and `binary` as orvane-linux-<processor>) signed with
    a throwaway key by scripts/sign-release.sh, with its repositories;
    returns the signed copy's directory."""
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
    colons = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys"], env=env, check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout.decode()
    subprocess.run(["gpgconf", "--kill", "all"], env=env, timeout=60)
    os.chmod(key, 0o600)  # sign-release.sh refuses a key others can read
    fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", colons, re.M).group(1)
    pin = os.path.join(work, "key.fpr")  # the pin for this throwaway key
    with open(pin, "w") as f:
        f.write(fingerprint + "\n")
    out = os.path.join(work, "signed")
    os.makedirs(out)
    made = []
    for path in glob.glob(os.path.join(dist, "*.deb")) + glob.glob(os.path.join(dist, "*.rpm")):
        shutil.copy(path, out)
        made.append(os.path.basename(path))
    if binary:
        made.append("orvane-linux-" + os.uname().machine)
        shutil.copy2(binary, os.path.join(out, made[-1]))
    subprocess.run(["bash", os.path.join(harness.SOURCE, "scripts", "sign-release.sh"), key, out] + made,
                   check=True, stdout=subprocess.DEVNULL, timeout=300, env=dict(os.environ, ORVANE_RELEASE_KEY_PIN=pin))
    with open(os.path.join(out, "fingerprint"), "w") as f:
        f.write(fingerprint)
    return out


def fingerprint(signed):
    """The fingerprint of the key a signed_release_copy is signed with (kept
    beside it, not a release file)."""
    with open(os.path.join(signed, "fingerprint")) as f:
        return f.read()


def rebuilt_package(deb, out):
    """`deb` unpacked, a file added, and packed again under its own name in
    `out`: a valid package the release never made."""
    tree = os.path.join(out, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True, timeout=120)
    harness.write_file(os.path.join(tree, "opt", "orvane", "not-from-the-release"), b"planted\n")
    path = os.path.join(out, os.path.basename(deb))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, path], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    shutil.rmtree(tree)
    return path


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
                               orvane_repository_key=os.path.join(signed, "orvane-archive-keyring.asc"),
                               orvane_release_key_fingerprint=fingerprint(signed))
        (rc, out), = root.plays(role_vars, [[]])
        eq(rc, 0, "play\n%s" % out.decode(errors="replace")[-3000:])
        check_enrolled(t, root)
        check(root.exists("var/lib/dpkg/info/orvane.list"), "installed with apt")
        check(b"signed-by=/usr/share/keyrings/orvane-archive-keyring.asc" in
              root.read("etc/apt/sources.list.d/orvane.list"), "the repository is pinned to its key")
        FRESH_RESULTS.append(("package (signed apt repository)", len(t.standin.requests()),
                              root.recap(out)["changed"]))


# (host, how it is made, the token, what the play's failure says, role variables)
REFUSED_HOSTS = [
    ("os-release ID debian", dict(os_id="debian"), TOKEN,
     b"orvane enrols only hosts whose os-release ID is centos or ubuntu; this host's ID is 'debian'", {}),
    ("no Wazuh agent", dict(wazuh=False), TOKEN,
     b"no Wazuh agent on this host (/var/ossec/bin/manage_agents is missing)", {}),
    ("a 31-character token", {}, TOKEN[:31], b"orvane_token holds 31 characters; an application token has 32", {}),
    ("no token", {}, "", b"orvane_token is not set: give the application token (32 characters), from a vault", {}),
    ("package files without the release key's fingerprint", {}, TOKEN,
     b"orvane_release_key_fingerprint is empty: the role installs only what the release key signed",
     dict(orvane_install="package", orvane_release_key_fingerprint="''")),
]


@case("fresh-root")
def role_refuses_hosts_before_any_change(ctx):
    need_ansible()
    for name, how, token, message, role_vars in REFUSED_HOSTS:
        with Run(ctx) as t:
            root = FreshRoot(t, ctx.certs, **how)
            (rc, out), = root.plays(fleet_vars(t, orvane_binary_src=ctx.orvane, orvane_allow_unsigned_binary="true",
                                               **role_vars), [[]], token=token)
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
        (rc, out), = root.plays(fleet_vars(t, orvane_binary_src=ctx.orvane, orvane_allow_unsigned_binary="true"),
                                [["-vvv"]])
        check(rc != 0, "the play fails")
        check(b"orvane exited with status 1: [fatal] Failed to register the Orvane Agent" in out,
              "the fatal line is shown: %r" % out[-2000:])
        check(TOKEN.encode() not in out, "the token is kept out of -vvv output")
        check(not root.exists("var/lib/orvane/enrolled"), "no marker")
        check(not root.exists("var/lib/orvane/failed"), "no record: a refused registration created nothing")
        eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "requests")
        FRESH_RESULTS.append(("failed enrolment (-vvv)", len(t.standin.requests()), root.recap(out)["changed"]))


RELEASE_FILES = ["SHA256SUMS", "SHA256SUMS.asc", "orvane-archive-keyring.gpg", "orvane-archive-keyring.asc"]


def release_variants(dist, work):
    """A signed copy of dist/'s packages, and the same release as a
    compromised mirror could serve it; each a directory with SHA256SUMS, its
    signature, the key files and the amd64 .deb. "genuine"; "tampered": a
    rebuilt package under the released name beside the released SHA256SUMS
    and signature; "resigned": the rebuilt package, a SHA256SUMS listing it
    signed by another key, whose keyring (.gpg) is beside it; "unsigned": the
    rebuilt package and its SHA256SUMS, no signature. Returns the
    directories by name and the release key's fingerprint."""
    signed = signed_release_copy(dist, work)
    deb = os.path.basename(glob.glob(os.path.join(signed, "orvane_*_amd64.deb"))[0])
    dirs = {}
    for name in ("genuine", "tampered", "resigned", "unsigned"):
        dirs[name] = os.path.join(work, name)
        os.makedirs(dirs[name])
        for f in RELEASE_FILES + [deb]:
            shutil.copy(os.path.join(signed, f), dirs[name])
        if name != "genuine":
            rebuilt_package(os.path.join(signed, deb), dirs[name])
    for name in ("resigned", "unsigned"):
        with open(os.path.join(dirs[name], deb), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        harness.write_file(os.path.join(dirs[name], "SHA256SUMS"), ("%s  %s\n" % (digest, deb)).encode())
        os.unlink(os.path.join(dirs[name], "SHA256SUMS.asc"))
    other = ThrowawayKey(work, "other")
    try:
        other.sign(os.path.join(dirs["resigned"], "SHA256SUMS"))
        # The keyring gpgv reads is the other key's; the .asc stays the
        # release's, which the role's key-file check accepts, so the row
        # reaches the signature's check.
        other.export(os.path.join(dirs["resigned"], "orvane-archive-keyring.gpg"))
    finally:
        other.close()
    return dirs, fingerprint(signed)


def not_installed(t, root, name):
    check(not root.exists("var/lib/dpkg/info/orvane.list") and not root.exists("opt/orvane/orvane"),
          "%s: nothing installed" % name)
    eq(t.standin.requests(), [], "%s: no request to the API" % name)


PLANTED = b"planted by a local user\n"


@case("fresh-root")
def role_refuses_a_tampered_package_and_never_uses_a_planted_file(ctx):
    """Package mode from files. A file an unprivileged user made first at
    the old staging name (/var/tmp/<package>) is neither used nor changed; a
    package the release key did not vouch for is refused before anything
    is installed, and nothing staged is left."""
    need_ansible()
    work = tempfile.mkdtemp(prefix="orvane-release-")
    try:
        dirs, key = release_variants(release_dir_with_debs(ctx), work)
        deb = os.path.basename(glob.glob(os.path.join(dirs["genuine"], "orvane_*_amd64.deb"))[0])
        rows = [("a file planted at the old staging path", "genuine", None),
                ("a rebuilt package under the released name", "tampered",
                 b"%s does not match the signed SHA256SUMS: nothing installed" % deb.encode()),
                ("a SHA256SUMS for it signed by another key", "resigned",
                 b"%s/SHA256SUMS is not signed by the release key %s" % (dirs["resigned"].encode(), key.encode()))]
        for name, release, refusal in rows:
            with Run(ctx) as t:
                root = FreshRoot(t, ctx.certs)
                planted = os.path.join(root.upper, "var", "tmp", deb)
                root.write(os.path.join("var", "tmp", deb), PLANTED)
                os.chown(planted, 1000, 1000)
                (rc, out), = root.plays(fleet_vars(t, orvane_install="package", orvane_dist_dir=dirs[release],
                                                   orvane_release_key_fingerprint=key), [[]])
                text = out.decode(errors="replace")[-3000:]
                if refusal is None:
                    eq(rc, 0, "%s: play\n%s" % (name, text))
                    check_enrolled(t, root)
                else:
                    check(rc != 0 and refusal in out, "%s: refused\n%s" % (name, text))
                    not_installed(t, root, name)
                st = os.stat(planted)
                eq((root.read(os.path.join("var", "tmp", deb)), st.st_uid, st.st_gid), (PLANTED, 1000, 1000),
                   "%s: the planted file is left as it was" % name)
                eq(root.leftovers(), [os.path.join("var", "tmp", deb)], "%s: nothing staged is left" % name)
                FRESH_RESULTS.append(("package file: " + name, len(t.standin.requests()),
                                      root.recap(out)["changed"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


@case("fresh-root")
def role_records_a_failure_after_registration_and_enrols_again_only_when_asked(ctx):
    """The log collector blocked: the first play registers an agent and
    fails; the record (root only) keeps the next play from registering
    another; orvane_reenrol=true enrols, and the record goes."""
    need_ansible()
    with Run(ctx) as t:
        root = FreshRoot(t, ctx.certs)
        blocked = (FLEET_SETTINGS % {"api": t.standin.api_url, "port": reserved_port(t)}
                   + "        orvane_binary_src: %s\n        orvane_allow_unsigned_binary: true\n" % ctx.orvane)
        fatal = b"orvane exited with status 1: [fatal] Unable to connect to the Log Collection service"
        (rc1, out1), (rc2, out2) = root.plays(blocked, [[], []])
        check(rc1 != 0 and fatal + b" (recorded in /var/lib/orvane/failed" in out1,
              "the first play fails and says so\n%s" % out1.decode(errors="replace")[-3000:])
        eq(root.read("var/lib/orvane/failed"), fatal + b"\n", "the record")
        eq([os.stat(os.path.join(root.upper, p)).st_mode & 0o777 for p in ("var/lib/orvane", "var/lib/orvane/failed")],
           [0o700, 0o600], "the record is root only")
        check(rc2 != 0 and b"an earlier enrolment of this host failed after its agent was registered "
              b"(/var/lib/orvane/failed: " + fatal + b"); it is not tried again on its own" in out2,
              "the second play reports the record\n%s" % out2.decode(errors="replace")[-3000:])
        eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "one registration in two plays")
        FRESH_RESULTS.append(("failed after registration, then again", len(t.standin.requests()),
                              root.recap(out2)["changed"]))
        (rc, out), = root.plays(fleet_vars(t, orvane_binary_src=ctx.orvane, orvane_allow_unsigned_binary="true",
                                           orvane_reenrol="true"), [[]])
        eq(rc, 0, "orvane_reenrol=true\n%s" % out.decode(errors="replace")[-3000:])
        eq(targets(t.standin.requests())[2:], [(m, p.replace("agt-0001", "agt-0002")) for m, p in ENROLMENT],
           "a second agent, asked for")
        check(root.exists("var/lib/orvane/enrolled") and not root.exists("var/lib/orvane/failed"),
              "the marker, and no record")
        FRESH_RESULTS.append(("orvane_reenrol=true", len(t.standin.requests()) - 2, root.recap(out)["changed"]))


# ---------------------------------------------------------------- cloud-init

USER_DATA = os.path.join(harness.SOURCE, "contrib", "cloud-init", "user-data.yaml")


def serve_over_http(t, directory):
    """A plain-HTTP server of `directory` on loopback, ended with the case;
    returns its port."""
    port = reserved_port(t)
    proc = subprocess.Popen([harness.PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", directory,
                             str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        proc.terminate()
        proc.wait(10)
    t.cleanups.append(stop)
    deadline = time.time() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return port
        except OSError:
            check(time.time() < deadline, "the plain-HTTP server did not start")
            time.sleep(0.1)


def mirror(t, ctx, dirs, http_port):
    """A stand-in HTTPS server as the release's mirror: /<variant>/<file>
    serves each variant's files, /redirect/<file> redirects to the
    plain-HTTP server. Returns its base URL."""
    m = harness.StandIn(ctx.certs)
    t.cleanups.append(m.close)
    rules = []
    for name, d in dirs.items():
        for f in os.listdir(d):
            with open(os.path.join(d, f), "rb") as fh:
                body = base64.b64encode(fh.read()).decode()
            rules.append({"path": "/%s/%s" % (name, f), "body_b64": body, "times": 0})
            if name == "genuine":
                rules.append({"path": "/redirect/" + f, "status": "302 Found", "times": 0,
                              "location": "http://127.0.0.1:%d/%s" % (http_port, f)})
    m.script(rules)
    return m.api_url


def run_user_data(t, root, values, hold_dpkg_lock=0):
    """The user data as cloud-init runs it on first boot: write_files with
    `values` put in for the REPLACE_WITH_ placeholders, then the runcmd
    script as root in the fresh root, optionally while another process holds
    dpkg's lock for `hold_dpkg_lock` seconds. Returns (status, output)."""
    import yaml
    with open(USER_DATA) as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace(name, value)
    doc = yaml.safe_load(text)
    for entry in doc["write_files"]:
        check("REPLACE_WITH_" not in entry["content"], "a value left to set: %r" % entry)
        root.write(entry["path"].lstrip("/"), entry["content"].encode(), int(entry["permissions"], 8))
    command = doc["runcmd"][0]
    eq(command[:2], ["sh", "-c"], "the runcmd entry")
    with open(os.path.join(root.dir, "runcmd.sh"), "w") as f:
        f.write(command[2])
    merged = os.path.join(root.dir, "merged")
    lines = []
    if hold_dpkg_lock:
        lock = os.path.join(merged, "var/lib/dpkg/lock-frontend")
        ready = os.path.join(root.dir, "locked")
        lines += ["%s -c 'import fcntl, os, time; f = open(\"%s\", \"w\"); fcntl.lockf(f, fcntl.LOCK_EX); "
                  "open(\"%s\", \"w\").close(); time.sleep(%d)' &" % (harness.PYTHON, lock, ready, hold_dpkg_lock),
                  "i=0; while [ ! -e %s ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done" % ready]
    lines += ["chroot %s /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root /bin/sh -c \"$(cat %s)\" "
              "> %s 2>&1 < /dev/null; echo $? > %s" % (merged, os.path.join(root.dir, "runcmd.sh"),
                                                      os.path.join(root.dir, "runcmd.out"),
                                                      os.path.join(root.dir, "runcmd.rc")), "wait"]
    root.mounted(lines)
    with open(os.path.join(root.dir, "runcmd.out"), "rb") as f:
        out = f.read()
    with open(os.path.join(root.dir, "runcmd.rc")) as f:
        return int(f.read()), out


def user_data_values(t, base, key, log_port):
    return {"REPLACE_WITH_THE_32_CHARACTER_TOKEN": TOKEN, "REPLACE_WITH_THE_RELEASE_URL": base,
            "REPLACE_WITH_THE_RELEASE_KEY_FINGERPRINT": key, "REPLACE_WITH_THE_API_URL": t.standin.api_url,
            "logs.orvane.example": "127.0.0.1", "log_port: 1514": "log_port: %d" % log_port}


@case("fresh-root")
def cloud_init_installs_only_what_the_release_key_signed(ctx):
    """The cloud-init example's first boot in a fresh root, against a local
    HTTPS mirror of a signed release: it installs and enrols when everything
    is genuine (waiting while dpkg is busy), and refuses, installing
    nothing, for each way a mirror or the network path could change it.
    Every row leaves no download and no token on the disk."""
    work = tempfile.mkdtemp(prefix="orvane-release-")
    try:
        dirs, key = release_variants(release_dir_with_debs(ctx), work)
        deb = os.path.basename(glob.glob(os.path.join(dirs["genuine"], "orvane_*_amd64.deb"))[0])
        # (row, release URL under the mirror or "http", dpkg busy for, status, what the output holds)
        rows = [("genuine, dpkg busy for a while", "genuine", 8, 0,
                 b"orvane: the package manager is busy; waiting for it\n"),
                ("package changed, SHA256SUMS as released", "tampered", 0, 1,
                 b"orvane: %s does not match the signed SHA256SUMS; nothing installed\n" % deb.encode()),
                ("SHA256SUMS changed and signed by another key", "resigned", 0, 1,
                 b"orvane: SHA256SUMS is not signed by the release key %s; nothing installed\n" % key.encode()),
                ("SHA256SUMS unsigned", "unsigned", 0, 1, b"/unsigned/SHA256SUMS.asc; nothing installed\n"),
                ("release URL over plain http", "http", 0, 1, b"orvane: the release URL must start with https://"),
                ("https redirecting to http", "redirect", 0, 1, b"/redirect/SHA256SUMS; nothing installed\n")]
        for name, release, busy, status, said in rows:
            with Run(ctx) as t:
                http_port = serve_over_http(t, dirs["genuine"])
                base = "http://127.0.0.1:%d" % http_port if release == "http" else \
                    mirror(t, ctx, dirs, http_port) + release
                root = FreshRoot(t, ctx.certs)
                rc, out = run_user_data(t, root, user_data_values(t, base, key, t.standin.collector_port),
                                        hold_dpkg_lock=busy)
                text = out.decode(errors="replace")[-3000:]
                eq(rc, status, "%s: status\n%s" % (name, text))
                check(said in out, "%s: the output says %r\n%s" % (name, said, text))
                check(TOKEN.encode() not in out, "%s: the token is not printed" % name)
                check(not root.exists("root/orvane-token"), "%s: the token file is removed" % name)
                eq(root.leftovers(), [], "%s: no download is left" % name)
                if status == 0:
                    check_enrolled(t, root)
                else:
                    not_installed(t, root, name)
    finally:
        shutil.rmtree(work, ignore_errors=True)



@case("fresh-root")
def cloud_init_records_a_failure_after_registration(ctx):
    """The log collector blocked on first boot: the agent is registered and
    the run fails; the record (root only) keeps the script from registering
    again when it runs again; once the record is removed it enrols."""
    work = tempfile.mkdtemp(prefix="orvane-release-")
    try:
        dirs, key = release_variants(release_dir_with_debs(ctx), work)
        with Run(ctx) as t:
            base = mirror(t, ctx, {"genuine": dirs["genuine"]}, reserved_port(t)) + "genuine"
            root = FreshRoot(t, ctx.certs)
            fatal = b"[fatal] Unable to connect to the Log Collection service\n"
            blocked = user_data_values(t, base, key, reserved_port(t))
            (rc1, out1), (rc2, out2) = run_user_data(t, root, blocked), run_user_data(t, root, blocked)
            eq((rc1, rc2), (1, 1), "statuses\n%s\n%s" % (out1.decode(errors="replace"), out2.decode(errors="replace")))
            check(out1.endswith(b"orvane: enrolment failed with status 1 after the agent was registered; recorded in "
                                b"/var/lib/orvane/failed\n"), "the first run records\n%s" % out1.decode(errors="replace"))
            eq(root.read("var/lib/orvane/failed"), fatal, "the record")
            eq([os.stat(os.path.join(root.upper, p)).st_mode & 0o777
                for p in ("var/lib/orvane", "var/lib/orvane/failed")], [0o700, 0o600], "the record is root only")
            check(out2.startswith(b"orvane: an earlier enrolment failed after the agent was registered: " + fatal),
                  "the second run reports the record\n%s" % out2.decode(errors="replace"))
            eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "one registration")
            check(not root.exists("root/orvane-token") and root.leftovers() == [], "nothing left behind")
            os.unlink(os.path.join(root.upper, "var/lib/orvane/failed"))
            rc, out = run_user_data(t, root, user_data_values(t, base, key, t.standin.collector_port))
            eq(rc, 0, "once the record is removed\n%s" % out.decode(errors="replace"))
            eq(targets(t.standin.requests())[2:], [(m, p.replace("agt-0001", "agt-0002")) for m, p in ENROLMENT],
               "a second agent, asked for")
            check(root.exists("var/lib/orvane/enrolled"), "the marker")
    finally:
        shutil.rmtree(work, ignore_errors=True)

FRESH_RESULTS = []

