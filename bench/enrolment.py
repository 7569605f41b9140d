#!/usr/bin/env python3
"""Benchmark: one full enrolment by the static release binary and by the
development build, side by side, on the bundled stand-ins inside the
black-box sandbox, and the same five requests made by a bash script with one
curl process each. Prints a table of figures; it asserts nothing.

  python3 bench/enrolment.py --release dist/orvane-linux-x86_64 --dev build/orvane --build-dir build
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "blackbox"))
from harness import TOKEN, Sandbox, StandIn, certs_dir  # noqa: E402

SETUP = ["-action", "setup-agent", "-token", TOKEN]


def peak_rss_tool(workdir):
    """A small static launcher that reports its child's peak RSS."""
    exe = os.path.join(workdir, "peak_rss")
    subprocess.run(["gcc", "-static", "-Os", "-o", exe, os.path.join(HERE, "peak_rss.c")], check=True)
    return exe


def drop_page_cache():
    """File pages are mapped a whole cached folio at a time: a binary just
    written (or copied, or checksummed) sits in large folios and shows a much
    larger RSS than after a cold start. Every measured run starts cold."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def measured(cmd, env=None):
    measured.anon = 0
    drop_page_cache()
    started = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=300)
    wall = time.monotonic() - started
    rss = None
    for line in r.stderr.decode(errors="replace").splitlines():
        if line.startswith("peak_rss_kib "):
            rss = int(line.split()[1])
        elif line.startswith("RssAnon:"):
            measured.anon = int(line.split()[1])
    return r, wall, rss


def enrolment(label, binary, certs, launcher):
    standin = StandIn(certs)
    box = Sandbox(certs, standin)
    try:
        cmd = box.command(launcher, [binary] + SETUP)
        env = dict(os.environ)
        for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"):
            env.pop(name, None)
        r, wall, rss = measured(cmd, env)
        anon = measured.anon
        if r.returncode != 0:
            raise SystemExit("%s: enrolment failed:\n%s" % (label, r.stderr.decode(errors="replace")))
        calls = box.calls()
        tools = sum(c["time"] - c["started"] for c in calls)
        start = [c for c in calls if c["argv"] == ["start"]][0]
        restart = [c for c in calls if c["argv"] == ["restart"]][0]
        wait = restart["started"] - start["time"]
        stats = standin.stats()
        _, _, help_rss = measured([launcher, binary, "-h"])
        return {"what": label, "wall": wall - wait, "own": wall - wait - tools,
                "handshakes": stats["handshakes"], "connections": stats["connections"],
                "rss": rss, "anon": anon, "help_rss": help_rss}
    finally:
        box.close()
        standin.close()


def curl_script(certs, launcher):
    standin = StandIn(certs)
    try:
        bundle = os.path.join(certs, "ca.pem")
        started = time.monotonic()
        r = subprocess.run(["bash", os.path.join(HERE, "curl_enrol.sh"), standin.api_url, bundle],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        wall = time.monotonic() - started
        if r.returncode != 0:
            raise SystemExit("curl script failed:\n%s" % r.stderr.decode(errors="replace"))
        stats = standin.stats()
        # The peak of one curl process, for one request.
        _, _, rss = measured([launcher, "/usr/bin/curl", "-sS", "--cacert", bundle, "-o", "/dev/null",
                              "-H", "X-Consumer-Custom-Id: 1-1", standin.api_url + "ping"])
        anon = measured.anon
        _, _, help_rss = measured([launcher, "/usr/bin/curl", "--help"])
        return {"what": "bash + curl (5 processes)", "wall": wall, "own": wall,
                "handshakes": stats["handshakes"], "connections": stats["connections"],
                "rss": rss, "anon": anon, "help_rss": help_rss}
    finally:
        standin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--release", required=True)
    ap.add_argument("--dev", required=True)
    ap.add_argument("--build-dir", required=True)
    args = ap.parse_args()
    certs = certs_dir(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as work:
        launcher = peak_rss_tool(work)
        rows = [enrolment("orvane release (static)", os.path.abspath(args.release), certs, launcher),
                enrolment("orvane development build", os.path.abspath(args.dev), certs, launcher),
                curl_script(certs, launcher)]
    print("| run | wall time less the 30 s wait | own time (less tool runs) | TLS handshakes | "
          "TCP connections | peak RSS (VmHWM), full run | of it anonymous at exit | peak RSS, -h |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %.3f s | %.3f s | %d | %d | %.1f MiB | %.1f MiB | %.1f MiB |" % (
            r["what"], r["wall"], r["own"], r["handshakes"], r["connections"], r["rss"] / 1024.0,
            r["anon"] / 1024.0, r["help_rss"] / 1024.0))


if __name__ == "__main__":
    sys.exit(main())
