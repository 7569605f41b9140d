"""Shared by the stand-ins for Wazuh's agent tools.

They live in <install dir>/bin like the real tools. A test steers one through
<install dir>/standin/<tool>.<first argument>.mode or <tool>.mode, a file holding one word and an optional
number: "fail N" (exit N), "hang" (sleep, bounded), "flood" (64 MiB to each
output stream, then behave), "signal N" (die by signal N), "close-stdin" (close standard
input at once, then behave), "stderr" (a line on standard error, then
behave). Every run is appended to
<install dir>/standin/calls.jsonl, with the descriptors it was given, its
environment and the kernel release it saw.
"""
import json
import os
import signal
import sys
import time

INSTALL_DIR = os.path.dirname(os.path.dirname(os.path.realpath(sys.argv[0])))
STANDIN_DIR = os.path.join(INSTALL_DIR, "standin")
HANG_LIMIT = 600


def process_start_time():
    """When this process was started (before the interpreter came up), from
    /proc: the tool's whole run as the installer waits for it."""
    try:
        with open("/proc/self/stat") as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        return time.time() - (uptime - ticks / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return time.time()


STARTED = process_start_time()


def open_descriptors():
    """The descriptors open when the tool started (the interpreter has closed
    its own by the time this module loads): what the installer passed on."""
    fds = []
    for fd in range(1024):
        try:
            os.fstat(fd)
        except OSError:
            continue
        fds.append(fd)
    return fds


INHERITED_FDS = open_descriptors()


def exec_environment():
    """The environment as the tool was started with it: /proc keeps it as
    given, before the interpreter adds anything of its own (such as its
    locale coercion's LC_CTYPE)."""
    try:
        with open("/proc/self/environ", "rb") as f:
            entries = f.read().decode("utf-8", "surrogateescape").split("\0")
        return dict(e.split("=", 1) for e in entries if "=" in e)
    except OSError:
        return dict(os.environ)


ENVIRONMENT = exec_environment()


def record(tool, **extra):
    os.makedirs(STANDIN_DIR, exist_ok=True)
    entry = {"tool": tool, "argv": sys.argv[1:], "started": STARTED, "time": time.time(), "fds": INHERITED_FDS,
             "release": os.uname().release, "environ": ENVIRONMENT}
    entry.update(extra)
    with open(os.path.join(STANDIN_DIR, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def apply_mode(tool):
    """Acts on the test's instruction; returns only when the tool should
    behave normally."""
    words = None
    names = [tool + "." + sys.argv[1] + ".mode"] if len(sys.argv) > 1 else []
    for name in names + [tool + ".mode"]:
        try:
            with open(os.path.join(STANDIN_DIR, name)) as f:
                words = f.read().split()
            break
        except OSError:
            continue
    if not words:
        return
    mode, arg = words[0], (words[1] if len(words) > 1 else "")
    if mode == "fail":
        sys.exit(int(arg or 1))
    if mode == "hang":
        time.sleep(HANG_LIMIT)
        sys.exit(0)
    if mode == "flood":
        chunk = b"x" * 65536
        for _ in range(1024):
            os.write(1, chunk)
            os.write(2, chunk)
    if mode == "signal":
        os.kill(os.getpid(), int(arg or signal.SIGKILL))
        time.sleep(5)
    if mode == "close-stdin":
        os.close(0)
    if mode == "stderr":
        sys.stderr.write("%s: a note on standard error\n" % tool)
        sys.stderr.flush()
