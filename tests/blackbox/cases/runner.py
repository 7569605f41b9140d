"""The runner: runs one group's cases at once on a thread pool, prints one
line per case, the fault and fresh-root tables, and "N passed, N skipped, N
failed". Exits 1 when a case failed, 125 (CTest's skip) when every case
skipped, else 0."""
import argparse
import concurrent.futures
import os
import traceback

import harness
from harness import Skip, certs_dir, host_snapshot, namespaces_work

from . import bare_root, cli, faults, fleet, fresh_roots, full_runs, trust_stores
from .common import CASES, settings

# Each group's module registers its cases in CASES when it is imported.
GROUP_MODULES = (cli, full_runs, trust_stores, bare_root, faults, fleet, fresh_roots)


class Context:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvane", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--jobs", type=int, default=0, help="cases run at once (12; 24 for faults)")
    ap.add_argument("--runner", default="", help="program that runs the installer, e.g. qemu-aarch64-static")
    ap.add_argument("--only", default="", help="comma-separated case names to run")
    ap.add_argument("--version-file", default="", help="the version the binary prints (dist/VERSION)")
    ap.add_argument("--sanitized", action="store_true", help="the binary is built with the sanitizers")
    ap.add_argument("group")
    args = ap.parse_args()
    if args.version_file:
        with open(args.version_file, "rb") as f:
            settings.version = b"Version: " + f.read().strip() + b"\n"

    ctx = Context()
    ctx.orvane = os.path.abspath(args.orvane)
    ctx.certs = certs_dir(args.build_dir)
    ctx.build_dir = os.path.abspath(args.build_dir)
    ctx.sanitized = args.sanitized
    if args.group == "faults":
        ctx.launcher = faults.peak_rss_launcher(ctx)
    if args.runner:
        harness.RUNNER[:] = [args.runner]
    cases = CASES[args.group]
    if args.only:
        wanted = args.only.split(",")
        unknown = [n for n in wanted if n not in {c.__name__ for c in cases}]
        if unknown:
            # A selection that runs nothing would pass without testing anything.
            print("no case named %s in group %s" % (", ".join(unknown), args.group))
            return 1
        cases = [c for c in cases if c.__name__ in wanted]
    if args.group != "cli" and not namespaces_work():
        if os.environ.get("CI") == "true":
            print("cannot make a mount and UTS namespace on this machine (unshare failed)")
            return 1
        print("skipped: this machine cannot make a namespace")
        return 125

    before = host_snapshot()
    failed = skipped = 0
    in_ci = os.environ.get("CI") == "true"
    # Most fault rows spend their time waiting (the 30-second wait before the
    # restart, silent peers), not working: more of them run at once.
    jobs = args.jobs or (24 if args.group == "faults" else 12)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(fn, ctx): fn.__name__ for fn in cases}
        for fut in concurrent.futures.as_completed(futures):
            name = futures[fut]
            try:
                fut.result()
                print("PASS %s" % name, flush=True)
            except Skip as why:
                # A tool or platform this machine lacks: reported, never a
                # pass; CI has them all, so there it fails.
                if in_ci:
                    failed += 1
                    print("FAIL %s: skipped under CI: %s" % (name, why), flush=True)
                else:
                    skipped += 1
                    print("SKIP %s: %s" % (name, why), flush=True)
            except Exception:
                failed += 1
                print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
    if args.group == "faults" and faults.FAULT_RESULTS:
        faults.print_fault_table()
    if fresh_roots.FRESH_RESULTS:
        print("| fresh-root run | requests | changed |")
        for row in fresh_roots.FRESH_RESULTS:
            print("| %s | %d | %d |" % row)
    after = host_snapshot()
    if before != after:
        failed += 1
        print("FAIL host changed: %r" % {k: (before[k], after[k]) for k in before if before[k] != after[k]})
    print("%d passed, %d skipped, %d failed" % (max(len(cases) - skipped - failed, 0), skipped, failed))
    if failed:
        return 1
    return 125 if skipped == len(cases) else 0

