"""Group "ansible": the Ansible role, the shell and cloud-init examples, run
inside the sandbox."""
import os
import re
import shutil
import subprocess
import tempfile

import harness
from harness import TOKEN, Skip

from .common import REFUSED_REGISTRATION, Run, case, check, eq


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
    need_ansible()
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

