"""What the package and release check scripts share: running a command and
reporting one line per check, stopping at the first failure."""
import subprocess
import sys


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def ok(what):
    print("PASS %s" % what, flush=True)


def fail(what, detail=""):
    print("FAIL %s\n%s" % (what, detail), flush=True)
    sys.exit(1)


def expect(cond, what, detail=""):
    if not cond:
        fail(what, detail)
    ok(what)
