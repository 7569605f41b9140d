"""Group "ansible": the Ansible role, the shell and cloud-init examples, run
inside the sandbox."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import harness
from harness import TOKEN, Skip

from .common import REFUSED_REGISTRATION, Run, case, check, eq, targets


ROLES = os.path.join(harness.SOURCE, "contrib", "ansible", "roles")


def ansible_script(box, orvane, plays, role_vars="", prelude=()):
    """A shell script that runs the role's playbook `plays` times inside the
    sandbox (after the shell lines `prelude`), keeping each run's output and
    status in the fixture directory. `role_vars`: more lines of the role's
    variables."""
    play = ("- hosts: localhost\n  connection: local\n  gather_facts: false\n  roles:\n"
            "    - role: orvane\n      vars:\n        orvane_install: binary\n"
            "%s        orvane_token: %s\n        orvane_threat_response: true\n%s"
            % ("" if "orvane_binary_src:" in role_vars else "        orvane_binary_src: %s\n" % orvane, TOKEN,
               role_vars))
    box.write("play.yml", play.encode())
    lines = ["export HOME=/var/tmp/home ANSIBLE_LOCAL_TEMP=/var/tmp/ansible-local",
             "export ANSIBLE_REMOTE_TEMP=/var/tmp/ansible-remote ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0",
             "export ANSIBLE_ROLES_PATH=%s ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3" % ROLES,
             "mkdir -p $HOME"] + list(prelude)
    for i in range(1, plays + 1):
        lines.append("ansible-playbook -i localhost, %s > %s 2>&1; echo $? > %s"
                     % (box.path("play.yml"), box.path("play%d.txt" % i), box.path("rc%d" % i)))
        lines.append("test -e /var/lib/orvane/enrolled; echo $? > %s" % box.path("marker%d" % i))
    return "\n".join(lines) + "\n"


UNSIGNED = "        orvane_allow_unsigned_binary: true\n"


def signed_binary(t, orvane, signer, pinned, listed=None):
    """A release directory in the sandbox's fixtures holding `orvane` as
    orvane-linux-<processor>, a SHA256SUMS listing its digest (or `listed`)
    signed by `signer`, whose key files are beside it; returns the role
    variables that install from it with the key `pinned`."""
    import hashlib
    d = t.box.path("release-" + signer.name)
    os.makedirs(d, exist_ok=True)
    name = "orvane-linux-" + os.uname().machine
    shutil.copy2(orvane, os.path.join(d, name))
    with open(orvane, "rb") as f:
        digest = listed or hashlib.sha256(f.read()).hexdigest()
    harness.write_file(os.path.join(d, "SHA256SUMS"), ("%s  %s\n" % (digest, name)).encode())
    signer.sign(os.path.join(d, "SHA256SUMS"))
    signer.export(os.path.join(d, "orvane-archive-keyring.gpg"))
    return ("        orvane_binary_src: %s\n        orvane_release_key_fingerprint: %s\n"
            % (os.path.join(d, name), pinned.fingerprint))


def need_tool(name):
    """Skips the case when the tool is not installed (the runner fails a
    skipped case under CI). Ansible comes with the release tools
    (scripts/install-release-deps.sh)."""
    if not shutil.which(name):
        raise Skip("%s is not installed" % name)


def need_ansible():
    need_tool("ansible-playbook")


def recap(text, host=b"localhost"):
    m = re.search(re.escape(host) + rb"\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", text)
    check(m, "no play recap in %r" % text[-2000:])
    return {"ok": int(m.group(1)), "changed": int(m.group(2)), "failed": int(m.group(4))}


@case("ansible")
def role_enrols_once(ctx):
    need_ansible()
    with Run(ctx) as t:
        release = ThrowawayKey(t.box.dir, "release")
        t.cleanups.append(release.close)
        r = t.box.run("/bin/sh", ["-c", ansible_script(t.box, ctx.orvane, 2, signed_binary(t, ctx.orvane, release,
                                                                                            release))], timeout=600)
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
    need_ansible()
    with Run(ctx) as t:
        t.standin.script([REFUSED_REGISTRATION])
        r = t.box.run("/bin/sh", ["-c", ansible_script(t.box, ctx.orvane, 1, UNSIGNED)], timeout=600)
        eq(r.rc, 0, "sandbox\n%r" % r)
        out = t.box.read("play1.txt")
        check(t.box.read("rc1") != b"0\n", "the play failed: %r" % out[-1500:])
        eq(recap(out)["failed"], 1, "one failed task")
        check(b"orvane exited with status 1: [fatal] Failed to register the Orvane Agent" in out,
              "the fatal line is shown: %r" % out[-1500:])
        check(TOKEN.encode() not in out, "the token is kept out of the output")
        eq(t.box.read("marker1"), b"1\n", "no marker after a failed enrolment")


@case("ansible")
def role_refuses_what_the_release_key_did_not_sign_before_any_change(ctx):
    """Each row a play the role must refuse before it installs or runs
    anything: a binary, repository key or package key file a compromised
    mirror could serve, a missing fingerprint, a host with a failure
    record."""
    need_ansible()
    keys = tempfile.mkdtemp(prefix="orvane-keys-")
    release, other = ThrowawayKey(keys, "release"), ThrowawayKey(keys, "other")
    try:
        refuse_plays(ctx, keys, release, other)
    finally:
        release.close()
        other.close()
        shutil.rmtree(keys, ignore_errors=True)


def refuse_plays(ctx, keys, release, other):
    fpr = release.fingerprint
    for name, signers in (("other", [other]), ("both", [release, other])):
        for signer in signers:
            with open(os.path.join(keys, name + ".asc"), "ab") as f:
                f.write(signer.gpg("--armor", "--export"))
    os.makedirs(os.path.join(keys, "files"))
    shutil.copy(os.path.join(keys, "both.asc"), os.path.join(keys, "files", "orvane-archive-keyring.asc"))
    harness.write_file(os.path.join(keys, "files", "orvane_1.0.0_amd64.deb"), b"not a package\n")
    repo = ("        orvane_install: package\n        orvane_apt_repository: file:/nonexistent\n"
            "        orvane_repository_key: %s\n" % os.path.join(keys, "%s.asc"))
    machine = "orvane-linux-" + os.uname().machine
    record = ["mkdir -p /var/lib/orvane", "echo '[fatal] Failed to start the Orvane Agent' > /var/lib/orvane/failed"]
    # (row, role variables, shell lines before the play, what the failure says)
    rows = [("binary not in the signed SHA256SUMS", lambda: signed_binary(t, ctx.orvane, release, release, "0" * 64),
             (), b"does not match %s in the signed SHA256SUMS: nothing installed" % machine.encode()),
            ("binary under a SHA256SUMS signed by another key", lambda: signed_binary(t, ctx.orvane, other, release),
             (), b"SHA256SUMS is not signed by the release key %s" % fpr.encode()),
            ("binary without the release key's fingerprint", lambda: "        orvane_release_key_fingerprint: ''\n",
             (), b"orvane_release_key_fingerprint is empty: the role installs only what the release key signed"),
            ("repository without the release key's fingerprint",
             lambda: repo % "both" + "        orvane_release_key_fingerprint: ''\n", (),
             b"orvane_release_key_fingerprint is empty: the role installs only what the release key signed"),
            ("repository key: another key", lambda: repo % "other" + "        orvane_release_key_fingerprint: %s\n"
             % fpr, (), b"must hold exactly one key, the release key %s; it holds 1 (%s)"
             % (fpr.encode(), other.fingerprint.encode())),
            ("repository key: the release key and another", lambda: repo % "both"
             + "        orvane_release_key_fingerprint: %s\n" % fpr, (),
             b"must hold exactly one key, the release key %s; it holds 2" % fpr.encode()),
            ("package files: a key file with the release key and another (rpm would import both)",
             lambda: "        orvane_install: package\n        orvane_package_src: %s\n"
             "        orvane_release_key_fingerprint: %s\n" % (os.path.join(keys, "files", "orvane_1.0.0_amd64.deb"),
                                                             fpr), (),
             b"must hold exactly one key, the release key %s; it holds 2" % fpr.encode()),
            ("a host with a failure record", lambda: UNSIGNED, record,
             b"an earlier enrolment of this host failed after its agent was registered")]
    # Where repository mode writes, kept in the namespace should the role
    # ever get past its checks.
    private = ["mount -t tmpfs orvane-keyrings /usr/share/keyrings",
               "mount -t tmpfs orvane-sources /etc/apt/sources.list.d"]
    for name, role_vars, prelude, refusal in rows:
        with Run(ctx) as t:
            script = ansible_script(t.box, ctx.orvane, 1, role_vars(), private + list(prelude))
            r = t.box.run("/bin/sh", ["-c", script], timeout=600)
            eq(r.rc, 0, "%s: sandbox\n%r" % (name, r))
            out = t.box.read("play1.txt")
            check(t.box.read("rc1") != b"0\n" and refusal in out,
                  "%s: refused with %r\n%s" % (name, refusal, out.decode(errors="replace")[-2500:]))
            check(not os.path.exists(t.box.path("opt-orvane", "orvane")), "%s: nothing installed" % name)
            eq(t.standin.requests(), [], "%s: no request" % name)
            check(TOKEN.encode() not in out, "%s: the token is kept out of the output" % name)


@case("ansible")
def readme_shows_site_yml(ctx):
    with open(os.path.join(harness.SOURCE, "contrib", "ansible", "site.yml")) as f:
        site = f.read()
    with open(os.path.join(harness.SOURCE, "README.md")) as f:
        check("```yaml\n" + site + "```" in f.read(), "README.md shows contrib/ansible/site.yml as it is")


@case("ansible")
def role_passes_ansible_lint(ctx):
    need_ansible()
    need_tool("ansible-lint")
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


class ThrowawayKey:
    """An OpenPGP signing key made for one case, in its own GnuPG home under
    `work`; close() ends the agent gpg started for it."""

    def __init__(self, work, name):
        self.name = name
        self.home = os.path.join(work, "gnupg-" + name)
        os.makedirs(self.home, mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=self.home)
        self.gpg("--passphrase", "", "--quick-gen-key", "Orvane %s <%s@orvane.example>" % (name, name), "ed25519",
                 "sign", "never")
        colons = self.gpg("--with-colons", "--list-keys").decode()
        self.fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", colons, re.M).group(1)

    def gpg(self, *args):
        return subprocess.run(["gpg", "--batch", "--quiet"] + list(args), env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout

    def sign(self, path):
        self.gpg("--yes", "--armor", "--detach-sign", "-o", path + ".asc", path)

    def export(self, path):
        with open(path, "wb") as f:
            f.write(self.gpg("--armor", "--export") if path.endswith(".asc") else self.gpg("--export"))

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, timeout=60)


ENROL_SH = os.path.join(harness.SOURCE, "contrib", "shell", "enrol.sh")


@case("ansible")
def shell_example_runs_only_a_binary_under_signed_sums(ctx):
    """The binary runs only when SHA256SUMS lists it and the pinned key
    signed SHA256SUMS; the key file beside it vouches for nothing."""
    import hashlib
    with Run(ctx) as t:
        release, other = ThrowawayKey(t.box.dir, "release"), ThrowawayKey(t.box.dir, "other")
        t.cleanups += [release.close, other.close]
        t.standin.script([REFUSED_REGISTRATION])
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        with open(ctx.orvane, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        name = "orvane-linux-" + os.uname().machine
        sums = t.box.path("SHA256SUMS")
        unsigned = b"%s is not signed by the release key %s (%s.asc); not run\n" % (
            sums.encode(), release.fingerprint.encode(), sums.encode())
        # (row, the digest listed, who signs SHA256SUMS and is the key file beside it, status, stderr's end)
        rows = [("signed, matching", digest, release, 1, b"[fatal] Failed to register the Orvane Agent\n"),
                ("signed, another digest", "0" * 64, release, 3,
                 b"does not match %s in %s; not run\n" % (name.encode(), sums.encode())),
                ("signed by another key", digest, other, 3, unsigned), ("unsigned", digest, None, 3, unsigned)]
        for row, listed, signer, status, tail in rows:
            for leftover in (sums + ".asc", t.box.path("orvane-archive-keyring.gpg")):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            t.box.write("SHA256SUMS", ("%s  %s\n" % (listed, name)).encode())
            if signer:
                signer.sign(sums)
                signer.export(t.box.path("orvane-archive-keyring.gpg"))
            r = t.box.run("/bin/sh", [ENROL_SH], env={"ORVANE_TOKEN": TOKEN, "ORVANE_SHA256SUMS": sums,
                                                      "ORVANE_RELEASE_KEY": release.fingerprint})
            eq(r.rc, status, "%s: exit status\n%r" % (row, r))
            check(tail in r.err[-len(tail) - 200:], "%s: stderr %r" % (row, r))
        eq(len(t.standin.requests()), 2, "only the binary under signed sums ran")


@case("ansible")
def shell_example_reads_sha256sums_once(ctx):
    """SHA256SUMS served by a FIFO: the first read gets the release's signed
    sums (which do not list this binary), a second read would get a listing
    of it. The script checks the signature and the digest on one copy, so
    the second serving never counts."""
    import hashlib
    import threading
    import time
    with Run(ctx) as t:
        release = ThrowawayKey(t.box.dir, "release")
        t.cleanups.append(release.close)
        t.standin.script([REFUSED_REGISTRATION])
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        name = "orvane-linux-" + os.uname().machine
        with open(ctx.orvane, "rb") as f:
            forged = ("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name)).encode()
        sums = t.box.path("SHA256SUMS")
        t.box.write("SHA256SUMS", ("%s  %s\n" % ("0" * 64, name)).encode())
        release.sign(sums)
        release.export(t.box.path("orvane-archive-keyring.gpg"))
        signed = t.box.read("SHA256SUMS")
        os.unlink(sums)
        os.mkfifo(sums)
        done = threading.Event()

        def serve():
            for body in (signed, forged):
                deadline = time.time() + 30
                while not done.is_set() and time.time() < deadline:
                    try:
                        fd = os.open(sums, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:
                        time.sleep(0.02)
                        continue
                    os.write(fd, body)
                    os.close(fd)
                    # Let the reader finish before the next one may open.
                    time.sleep(0.5)
                    break
        server = threading.Thread(target=serve)
        server.start()
        try:
            r = t.box.run("/bin/sh", [ENROL_SH], env={"ORVANE_TOKEN": TOKEN, "ORVANE_SHA256SUMS": sums,
                                                      "ORVANE_RELEASE_KEY": release.fingerprint})
        finally:
            done.set()
            server.join(40)
        eq(r.rc, 3, "exit status\n%r" % r)
        check(r.err.endswith(b"does not match %s in %s; not run\n" % (name.encode(), sums.encode())), "%r" % r)
        eq(t.standin.requests(), [], "the binary did not run")


def enrol_sh_runs(box, runs):
    """A script that runs enrol.sh once per (environment, token in a file?)
    of `runs` in one namespace (the records live in its /var), keeping run
    N's status, standard error, record and the records' modes in the fixture
    directory. A run of None removes the record."""
    lines = []
    for i, run in enumerate(runs, start=1):
        if run is None:
            lines.append("rm -f /var/lib/orvane/failed")
            continue
        env, token_file = run
        if token_file:
            box.write("token%d" % i, TOKEN.encode() + b"\n", 0o600)
            env = dict(env, ORVANE_TOKEN_FILE=box.path("token%d" % i))
        assign = " ".join("%s='%s'" % kv for kv in env.items())
        lines.append("env %s /bin/sh %s -name web < /dev/null 2> %s; echo $? > %s"
                     % (assign, ENROL_SH, box.path("err%d" % i), box.path("rc%d" % i)))
        lines.append("cat /var/lib/orvane/failed > %s 2>/dev/null; stat -c %%a /var/lib/orvane /var/lib/orvane/failed"
                     " > %s 2>/dev/null" % (box.path("record%d" % i), box.path("modes%d" % i)))
    return "\n".join(lines) + "\n"


@case("ansible")
def shell_example_keeps_the_token_out_of_the_environment(ctx):
    """The token from a file, and from ORVANE_TOKEN, never reaches the
    installer's environment (which the Wazuh tools inherit); no token at all
    is status 2. The agent fails to start, after the registration."""
    with Run(ctx) as t:
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        t.box.tool_mode("wazuh-control", "fail 1")
        r = t.box.run("/bin/sh", ["-c", enrol_sh_runs(t.box, [({}, True), None, ({}, False), None,
                                                               ({"ORVANE_TOKEN": TOKEN}, False)])])
        eq(r.rc, 0, "sandbox\n%r" % r)
        eq([t.box.read("rc%d" % i) for i in (1, 3, 5)], [b"1\n", b"2\n", b"1\n"], "statuses")
        check(t.box.read("err3").endswith(b"orvane: no token: set ORVANE_TOKEN_FILE to a root-only file that holds"
                                          b" it, or run this on a terminal\n"), "no token: %r" % t.box.read("err3"))
        calls = [c for c in t.box.calls() if c["tool"] == "manage_agents"]
        eq(len(calls), 2, "manage_agents ran once per enrolment")
        for call in calls:
            check(TOKEN not in "".join(call["environ"].values()), "the token is in the tools' environment: %r"
                  % sorted(k for k, v in call["environ"].items() if TOKEN in v))
        check(TOKEN.encode() not in t.box.read("err1") + t.box.read("err5"), "the token is not printed")


@case("ansible")
def shell_example_records_a_failure_after_registration(ctx):
    """A failure after the registration is recorded (root only) and the next
    run enrols nothing; a failure before it (registration refused) is not,
    and the next run tries again."""
    with Run(ctx) as t:
        shutil.copy2(ctx.orvane, t.box.path("opt-orvane", "orvane"))
        t.box.tool_mode("wazuh-control", "fail 1")
        t.standin.script([dict(REFUSED_REGISTRATION, times=1)])
        r = t.box.run("/bin/sh", ["-c", enrol_sh_runs(t.box, [({}, True)] * 3)])
        eq(r.rc, 0, "sandbox\n%r" % r)
        eq([t.box.read("rc%d" % i) for i in (1, 2, 3)], [b"1\n"] * 3, "statuses")
        eq([t.box.read("record%d" % i) for i in (1, 2, 3)],
           [b"", b"[fatal] Failed to start the Orvane Agent\n", b"[fatal] Failed to start the Orvane Agent\n"],
           "the record after each run")
        eq(t.box.read("modes2"), b"700\n600\n", "the record is root only")
        check(t.box.read("err3").startswith(b"orvane: an earlier enrolment failed after the agent was registered: "
                                            b"[fatal] Failed to start the Orvane Agent\n"), "%r" % t.box.read("err3"))
        eq(targets(t.standin.requests()).count(("POST", "/v1/agents")), 2, "registrations: the refused one, then one")


@case("ansible")
def role_chooses_packages_in_version_order(ctx):
    """The role's newest package is the one dpkg, or rpm, orders last."""
    import itertools
    sys.path.insert(0, os.path.join(ROLES, "orvane", "filter_plugins"))
    import orvane_versions
    versions = ["1.9.0", "1.10.0", "1.4.2", "1.4.2+3.g0123456789ab", "1.4.2+10.gabcdef012345", "1.4.3",
                "0.0.0+7.gaaaaaaaaaaaa", "2.0.0~rc1", "2.0.0", "1.4.2a", "1.4.2.0"]
    for a, b in itertools.permutations(versions, 2):
        dpkg = subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0
        rpm = subprocess.run(["rpm", "--eval", '%%{lua: print(rpm.vercmp("%s", "%s"))}' % (a, b)],
                             stdout=subprocess.PIPE, check=True).stdout.strip() == b"-1"
        debs = ["d/orvane_%s_amd64.deb" % a, "d/orvane_%s_amd64.deb" % b]
        rpms = ["d/orvane-%s-1.x86_64.rpm" % a, "d/orvane-%s-1.x86_64.rpm" % b]
        eq(orvane_versions.orvane_newest(debs), debs[1] if dpkg else debs[0], "dpkg: %s, %s" % (a, b))
        eq(orvane_versions.orvane_newest(rpms), rpms[1] if rpm else rpms[0], "rpm: %s, %s" % (a, b))


@case("ansible")
def cloud_init_example_is_valid_cloud_config(ctx):
    path = os.path.join(harness.SOURCE, "contrib", "cloud-init", "user-data.yaml")
    need_tool("cloud-init")
    r = subprocess.run(["cloud-init", "schema", "--config-file", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    eq((r.returncode, r.stdout.strip().splitlines()[-1:]), (0, [b"Valid cloud-config: " + path.encode()]),
       "cloud-init schema: %r" % r.stdout)
    import yaml
    with open(path) as f:
        script = yaml.safe_load(f)["runcmd"][0][2]
    r = subprocess.run(["/bin/sh", "-n"], input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    eq(r.returncode, 0, "the enrolment script parses: %r" % r.stdout)

