#!/usr/bin/env python3
"""Plays the faults a release must not hide, each against scripts/release.sh
run in a throwaway copy of the tree (a git repository of its own, committed,
so that it is clean) with ORVANE_RELEASE_ARCHES=x86_64:

  check_release_faults.py --dist dist --work build/release-faults [--only NAME]

- refusals before anything is built (a few seconds each): a required
  signature without a key, a key of another fingerprint than the pinned one,
  a key file others can read, a tree with changes not committed, an
  ORVANE_VERSION that is no version; for a signed release, package files
  from outside the commit (ORVANE_PACKAGE_CONFIG, ORVANE_PACKAGE_TEMPLATE)
  and an ORVANE_VERSION other than git's;
- apt-lists: with a private apt configuration, lists are fresh only after
  apt-lists.sh update succeeded (however old the dates apt gave their
  files), never with a suite missing, and an update from an unreachable
  mirror fails;
- curl-source: an apt-get source of curl interrupted while patching leaves
  no tree that the next run uses (it fetches the source again);
- cache: a planted libcurl.a (and arm64 yaml-cpp) does not match the
  manifest recorded when it was built, so it is not used;
- failed-build: every source has a compile error, and the build directory
  holds an earlier static binary: the release fails showing the compiler's
  error, the earlier binary is not packaged, dist/ is left as it was
  (about a minute: the dependency checks and a configure);
- signed-run: a whole signed release with a throwaway key whose fingerprint
  the test pins, from a tree whose main.cpp includes a header-only library
  the build did not use (googletest's platform macros), over a dist/ holding
  an earlier run's aarch64 binary and package: the library is in the bill
  of materials, the package note, the licence texts, Static-Built-Using and
  the rpm's provides; nothing earlier is kept or signed; no build step sees
  the key's path; the apt repository is valid for 30 days (four to eight
  minutes: a full static build).

--dist is a dist/ made by scripts/release.sh (its x86_64 binary is the
"earlier binary" planted). Prints one line per check, exits 1 on the first
failure.
"""
import argparse
import glob
import os
import re
import shutil
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from checks import expect, fail, run  # noqa: E402

CACHE = os.environ.get("ORVANE_RELEASE_CACHE") or os.path.expanduser("~/.cache/orvane-release")
GIT_ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@example"}
HEADER_ONLY = "gtest/internal/gtest-port-arch.h"  # libgtest-dev: macros only


def git(repo, *args):
    r = run(["git", "-C", repo] + list(args), env=dict(os.environ, **GIT_ENV))
    if r.returncode != 0:
        fail("git " + " ".join(args), r.stdout.decode())
    return r.stdout.decode().strip()


def copy_tree(work, name):
    """The working tree's files (tracked and new, not ignored) in a fresh
    git repository, committed."""
    tree = os.path.join(work, name)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    files = run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"]).stdout.decode().split("\0")
    for rel in filter(None, files):
        src = os.path.join(SOURCE, rel)
        if os.path.isfile(src) or os.path.islink(src):
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(tree, rel), follow_symlinks=False)
    git(tree, "init", "-q")
    commit(tree, "copy")
    return tree


def commit(tree, message):
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", message)


def make_key(work, name):
    """A throwaway secret key file (mode 0600) and its fingerprint."""
    home = os.path.join(work, name + ".gnupg")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, GNUPGHOME=home)
    r = run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Orvane Fault Test <%s@orvane.example>" % name,
             "ed25519", "sign", "never"], env=env)
    if r.returncode != 0:
        fail("make a throwaway key", r.stdout.decode())
    out = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env).stdout.decode()
    fpr = re.search(r"^fpr:+([0-9A-F]{40}):", out, re.M).group(1)
    key = os.path.join(work, name + ".asc")
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(run(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env).stdout)
    os.chmod(key, 0o600)
    run(["gpgconf", "--kill", "all"], env=env)
    shutil.rmtree(home, ignore_errors=True)
    return key, fpr


def pin_file(work, fpr):
    path = os.path.join(work, "pin-%s.fpr" % fpr[:8])
    with open(path, "w") as f:
        f.write(fpr + "\n")
    return path


def release(tree, timeout, path=None, **env):
    e = {k: v for k, v in os.environ.items()
         if k not in ("ORVANE_SIGNING_KEY", "ORVANE_RELEASE_SIGNED", "ORVANE_VERSION", "ORVANE_RELEASE_KEY_PIN",
                      "ORVANE_PACKAGE_CONFIG", "ORVANE_PACKAGE_TEMPLATE")}
    e.update(ORVANE_RELEASE_ARCHES="x86_64", **env)
    if path:
        e["PATH"] = path + ":" + e["PATH"]
    started = time.monotonic()
    r = run(["bash", os.path.join(tree, "scripts", "release.sh")], env=e, timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace"), time.monotonic() - started


def check_refusals(work):
    tree = copy_tree(work, "tree-refusals")
    key, fpr = make_key(work, "pinned")
    other, _ = make_key(work, "other")
    pin = pin_file(work, fpr)
    staging = os.path.join(tree, "build-release-dist")

    def refused(what, message, **env):
        rc, out, took = release(tree, 120, **env)
        expect(rc != 0 and message in out and not os.path.exists(staging) and took < 60,
               "refused before building: %s (%.1f s)" % (what, took), out[-2000:])

    refused("ORVANE_RELEASE_SIGNED=1 without a key", "a release for publication must be signed",
            ORVANE_RELEASE_SIGNED="1")
    refused("a key of another fingerprint than the pinned one", "is not the pinned " + fpr,
            ORVANE_SIGNING_KEY=other, ORVANE_RELEASE_KEY_PIN=pin)
    refused("a pin other than the repository's for a release meant for publication", "packaging/release-key.fpr",
            ORVANE_RELEASE_SIGNED="1", ORVANE_SIGNING_KEY=key, ORVANE_RELEASE_KEY_PIN=pin)
    readable = os.path.join(work, "readable.asc")
    shutil.copy(key, readable)
    os.chmod(readable, 0o644)
    refused("a key file that others can read", "readable by others than its owner",
            ORVANE_SIGNING_KEY=readable, ORVANE_RELEASE_KEY_PIN=pin)
    refused("the pinned key by default: packaging/release-key.fpr", "is not the pinned",
            ORVANE_SIGNING_KEY=key)
    outside = os.path.join(work, "outside.yml")
    shutil.copy(os.path.join(tree, "packaging", "orvane.yml"), outside)
    for override in ("ORVANE_PACKAGE_CONFIG", "ORVANE_PACKAGE_TEMPLATE"):
        refused("a signed release with %s (a file from outside the commit)" % override,
                override + " names a file from outside the commit",
                ORVANE_SIGNING_KEY=key, ORVANE_RELEASE_KEY_PIN=pin, **{override: outside})
    refused("a signed release with an ORVANE_VERSION other than git's", "is not this commit's version",
            ORVANE_SIGNING_KEY=key, ORVANE_RELEASE_KEY_PIN=pin, ORVANE_VERSION="9.9.9")
    with open(os.path.join(tree, "README.md"), "a") as f:
        f.write("changed after the commit\n")
    refused("a signed release from a tree with changes not committed", "changes not committed",
            ORVANE_SIGNING_KEY=key, ORVANE_RELEASE_KEY_PIN=pin)
    refused("an ORVANE_VERSION that is no version", "not X.Y.Z", ORVANE_VERSION="1.2.3-4; rm -rf /")


def check_cache(work):
    """A cached build that its manifest does not describe is not used."""
    r = run(["bash", os.path.join(SOURCE, "scripts", "build-curl.sh"), "x86_64"], timeout=1800)
    expect(r.returncode == 0, "build-curl.sh gives the cached libcurl", r.stdout.decode()[-2000:])
    prefix = r.stdout.decode().strip().splitlines()[-1]
    cache = os.path.join(work, "cache")
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    shutil.copytree(os.path.join(CACHE, "src"), os.path.join(cache, "src"), symlinks=True)
    mine = os.path.join(cache, os.path.basename(prefix))
    shutil.copytree(prefix, mine, symlinks=True)
    shutil.copy(prefix + ".sha256", mine + ".sha256")
    check = ["bash", os.path.join(SOURCE, "scripts", "build-curl.sh"), "x86_64", "--check"]
    env = dict(os.environ, ORVANE_RELEASE_CACHE=cache)
    expect(run(check, env=env).returncode == 0, "the cached libcurl matches its manifest")
    archive = os.path.join(mine, "lib", "libcurl.a")
    shutil.copy("/usr/lib/x86_64-linux-gnu/libz.a", archive)  # a planted archive
    expect(run(check, env=env).returncode == 1, "a planted libcurl.a is refused (it would be rebuilt)")
    os.remove(mine + ".sha256")
    shutil.copy(os.path.join(prefix, "lib", "libcurl.a"), archive)
    expect(run(check, env=env).returncode == 1, "a cached libcurl without its manifest is refused")
    yaml = os.path.realpath(os.path.join(CACHE, "arm64-yaml-cpp"))
    mine = os.path.join(cache, os.path.basename(yaml))
    shutil.copytree(yaml, mine, symlinks=True)
    manifest = ["bash", os.path.join(SOURCE, "scripts", "cache-manifest.sh"), "check", mine, yaml + ".sha256"]
    expect(run(manifest).returncode == 0, "the unpacked arm64 yaml-cpp matches its manifest")
    with open(os.path.join(mine, "usr", "lib", "aarch64-linux-gnu", "libyaml-cpp.a"), "ab") as f:
        f.write(b"planted")
    expect(run(manifest).returncode == 1, "a changed arm64 libyaml-cpp.a is refused")
    shutil.rmtree(cache, ignore_errors=True)


INTERRUPTED_SOURCE = """#!/bin/sh
# apt-get source, interrupted while patching: a tree with Debian's changelog
# but half its patches, and a failure.
if [ "$1" = source ] && [ "$2" = -qq ]; then
  version=${3#curl=}
  mkdir -p curl-half/debian
  printf 'curl (%%s) unstable; urgency=medium\\n\\n  * x\\n\\n -- t <t@example>  Mon, 01 Jan 2024 00:00:00 +0000\\n' \\
    "$version" > curl-half/debian/changelog
  touch curl-half/half-patched
  exit 1
fi
exec %(real)s "$@"
"""


def check_curl_source(work):
    """An apt-get source interrupted half way leaves no curl source that a
    later run uses (a private cache; the shared one is not touched)."""
    cache = os.path.join(work, "curl-source-cache")
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    shims = os.path.join(work, "curl-source-shims")
    shutil.rmtree(shims, ignore_errors=True)
    os.makedirs(shims)
    with open(os.path.join(shims, "apt-get"), "w") as f:
        f.write(INTERRUPTED_SOURCE % {"real": shutil.which("apt-get")})
    os.chmod(os.path.join(shims, "apt-get"), 0o755)
    source = ["bash", os.path.join(SOURCE, "scripts", "build-curl.sh"), "x86_64", "--source"]
    env = dict(os.environ, ORVANE_RELEASE_CACHE=cache)
    r = run(source, env=dict(env, PATH=shims + ":" + env["PATH"]), timeout=300)
    expect(r.returncode != 0, "an interrupted apt-get source fails", r.stdout.decode()[-1000:])
    r = run(source, env=env, timeout=600)
    out = r.stdout.decode().strip()
    srcdir = out.splitlines()[-1] if out else ""
    expect(r.returncode == 0 and os.path.isfile(os.path.join(srcdir, "lib", "url.c")) and
           not os.path.exists(os.path.join(srcdir, "half-patched")),
           "the next run fetches the source again instead of using the half-patched tree", out[-1000:])
    left = glob.glob(os.path.join(cache, "src", "*", "curl-half")) + glob.glob(os.path.join(cache, "src", ".fetch-*"))
    expect(not left, "nothing of the interrupted fetch is left in the cache", repr(left))
    shutil.rmtree(cache, ignore_errors=True)


def local_suites(d):
    """Two suites of a repository on disk (trusted, unsigned), holding no
    package: what a successful apt-get update needs."""
    repo = os.path.join(d, "repo")
    arches = [run(["dpkg", "--print-architecture"]).stdout.decode().strip()]
    arches += run(["dpkg", "--print-foreign-architectures"]).stdout.decode().split()
    for suite in ("bookworm", "bookworm-security"):
        dist = os.path.join(repo, "dists", suite)
        sums = []
        for arch in arches:
            rel = "main/binary-%s/Packages" % arch
            os.makedirs(os.path.dirname(os.path.join(dist, rel)), exist_ok=True)
            open(os.path.join(dist, rel), "w").close()
            sums.append(" e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 %s\n" % rel)
        with open(os.path.join(dist, "Release"), "w") as f:
            f.write("Suite: %s\nCodename: %s\nArchitectures: %s\nComponents: main\nDate: %s\nSHA256:\n%s"
                    % (suite, suite, " ".join(arches), time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime()),
                       "".join(sums)))
    return "".join("deb [trusted=yes] file:%s %s main\n" % (repo, s) for s in ("bookworm", "bookworm-security"))


def check_apt_lists(work):
    """The lists are fresh only after an update of every suite succeeded,
    whatever dates apt gave their files, and a suite that cannot be fetched
    fails the update (a private apt configuration: nothing of the host's
    apt state is touched)."""
    d = os.path.join(work, "apt")
    shutil.rmtree(d, ignore_errors=True)
    lists = os.path.join(d, "lists")
    os.makedirs(os.path.join(lists, "partial"))
    os.makedirs(os.path.join(d, "state"))
    os.makedirs(os.path.join(d, "cache", "archives", "partial"))
    config = os.path.join(d, "apt.conf")
    with open(config, "w") as f:
        f.write('Dir::State "%s/state/";\nDir::State::Lists "%s/";\nDir::Cache "%s/cache/";\n'
                'Dir::Etc::sourcelist "%s/sources.list";\nDir::Etc::sourceparts "-";\nAPT::Sandbox::User "root";\n'
                'Acquire::Retries "0";\n' % (d, lists, d, d))
    stamp = os.path.join(d, "state", "orvane-lists-updated")
    # Two suites of one unreachable mirror (a refused port on loopback),
    # their lists just written, but by no update of apt-lists.sh.
    with open(os.path.join(d, "sources.list"), "w") as f:
        f.write("deb http://127.0.0.1:9/debian bookworm main\n"
                "deb http://127.0.0.1:9/debian-security bookworm-security main\n")
    for suite, name in (("debian", "bookworm"), ("debian-security", "bookworm-security")):
        with open(os.path.join(lists, "127.0.0.1:9_%s_dists_%s_InRelease" % (suite, name)), "w") as f:
            f.write("Suite: %s\n" % name)
    lists_sh = os.path.join(SOURCE, "scripts", "apt-lists.sh")
    env = dict(os.environ, APT_CONFIG=config)

    def age():
        r = run(["bash", lists_sh, "age"], env=env)
        return int(r.stdout.decode().strip() or 0)

    expect(age() > 365 * 86400, "lists no update of apt-lists.sh wrote are infinitely old, however new their files")
    open(stamp, "w").close()
    r = run(["bash", lists_sh, "update"], env=env, timeout=120)
    expect(r.returncode != 0, "apt-get update fails when a suite cannot be fetched", r.stdout.decode()[-1000:])
    expect(age() > 365 * 86400, "a failed update leaves the lists infinitely old (an earlier stamp is gone)")

    with open(os.path.join(d, "sources.list"), "w") as f:
        f.write(local_suites(d))
    r = run(["bash", lists_sh, "update"], env=env, timeout=120)
    expect(r.returncode == 0, "apt-get update of two reachable suites succeeds", r.stdout.decode()[-1000:])
    fetched = [n for n in os.listdir(lists) if n.endswith("Release")]
    expect(len(fetched) == 2, "both suites' Release files are in the lists", repr(fetched))
    old = time.time() - 10 * 86400
    for name in fetched:  # the dates an http mirror's Last-Modified gives
        os.utime(os.path.join(lists, name), (old, old))
    expect(age() < 600, "the lists are fresh right after a successful update, though their files are ten days old",
           repr(age()))
    os.rename(stamp, stamp + ".kept")
    expect(age() > 365 * 86400, "without the stamp of a successful update the lists are infinitely old")
    os.rename(stamp + ".kept", stamp)
    os.remove(os.path.join(lists, [n for n in fetched if "security" in n][0]))
    expect(age() > 365 * 86400, "a suite never fetched counts as infinitely old, the stamp notwithstanding")


def check_failed_build(dist, work):
    tree = copy_tree(work, "tree-failed-build")
    for source in glob.glob(os.path.join(tree, "src", "**", "*.cpp"), recursive=True):
        with open(source) as f:
            text = f.read()
        with open(source, "w") as f:
            f.write("#error planted fault\n" + text)
    commit(tree, "a compile error")
    earlier = os.path.join(tree, "build-release-x86_64", "orvane")
    os.makedirs(os.path.dirname(earlier))
    shutil.copy(os.path.join(dist, "orvane-linux-x86_64"), earlier)
    os.makedirs(os.path.join(tree, "dist"))
    with open(os.path.join(tree, "dist", "orvane-linux-x86_64"), "wb") as f:
        f.write(b"the earlier release\n")
    rc, out, took = release(tree, 1200)
    expect(rc != 0, "a failed compile ends the release (%.0f s)" % took, out[-3000:])
    expect("planted fault" in out, "the release shows the end of the failed step's log", out[-3000:])
    expect(not os.path.exists(earlier), "the earlier binary is removed before the build")
    with open(os.path.join(tree, "dist", "orvane-linux-x86_64"), "rb") as f:
        expect(f.read() == b"the earlier release\n", "dist/ is left as it was: nothing of the failed run is in it")
    expect(not glob.glob(os.path.join(tree, "dist", "*.deb")), "no package of the failed run")
    expect("unsigned development release" in out, "an unsigned release says so", out[-2000:])


SHIM = """#!/bin/sh
# Records the environment each build step runs with.
env >> "%(log)s"
echo ---- >> "%(log)s"
exec %(real)s "$@"
"""


def check_signed_run(dist, work):
    tree = copy_tree(work, "tree-signed-run")
    main = os.path.join(tree, "src", "main.cpp")
    with open(main) as f:
        text = f.read()
    with open(main, "w") as f:
        f.write("#include <%s>  // a library the build did not use\n" % HEADER_ONLY + text)
    commit(tree, "a header-only library")
    d = os.path.join(tree, "dist")
    os.makedirs(d)
    for name in ("orvane-linux-aarch64", "orvane_0.0.1_arm64.deb", "orvane-0.0.1-1.aarch64.rpm"):
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"an earlier run's " + name.encode() + b"\n")
    key, fpr = make_key(work, "signed-run")
    shims = os.path.join(work, "shims")
    shutil.rmtree(shims, ignore_errors=True)
    os.makedirs(shims)
    envlog = os.path.join(work, "build-step-env.log")
    if os.path.exists(envlog):
        os.remove(envlog)
    for tool in ("cmake", "cpack", "ninja", "strip"):
        real = shutil.which(tool)
        with open(os.path.join(shims, tool), "w") as f:
            f.write(SHIM % {"log": envlog, "real": real})
        os.chmod(os.path.join(shims, tool), 0o755)
    rc, out, took = release(tree, 2400, path=shims, ORVANE_SIGNING_KEY=key, ORVANE_RELEASE_KEY_PIN=pin_file(work, fpr))
    expect(rc == 0 and "release: signed with " + fpr in out, "a signed release (%.0f s)" % took, out[-4000:])

    names = sorted(os.listdir(d))
    expect(not [n for n in names if "aarch64" in n or "arm64" in n], "nothing of an earlier run is kept in dist/",
           repr(names))
    with open(os.path.join(d, "SHA256SUMS")) as f:
        summed = sorted(line.split()[1] for line in f)
    want = sorted(["orvane-linux-x86_64", "orvane-relink-x86_64.tar.gz", "orvane.cdx.json"] +
                  [os.path.basename(p) for p in glob.glob(os.path.join(d, "*.deb")) + glob.glob(os.path.join(d, "*.rpm"))])
    expect(summed == want and len(want) == 5, "SHA256SUMS lists exactly this run's files", repr(summed))
    expect(not glob.glob(os.path.join(d, "repo", "apt", "pool", "*", "*", "*", "*arm64*")) and
           not os.path.exists(os.path.join(d, "repo", "rpm", "aarch64")), "the repositories hold this run's packages only")
    r = run(["gpgv", "--keyring", os.path.join(d, "orvane-archive-keyring.gpg"), os.path.join(d, "SHA256SUMS.asc"),
             os.path.join(d, "SHA256SUMS")])
    expect(r.returncode == 0, "SHA256SUMS.asc is the pinned key's signature", r.stdout.decode())

    with open(envlog) as f:
        seen = f.read()
    expect(seen.count("----") >= 3 and key not in seen and "ORVANE_SIGNING_KEY" not in seen,
           "no build step sees the signing key's path (%d steps recorded)" % seen.count("----"))

    with open(os.path.join(d, "repo", "apt", "dists", "stable", "InRelease")) as f:
        m = re.search(r"^Valid-Until: (.+)$", f.read(), re.M)
    expect(m, "the apt repository's Release has Valid-Until")
    import email.utils
    left = email.utils.mktime_tz(email.utils.parsedate_tz(m.group(1))) - time.time()
    expect(29 * 86400 < left <= 30 * 86400 + 60, "Valid-Until is 30 days ahead", m.group(1))

    check_header_only_library(tree, d)


def check_header_only_library(tree, d):
    """The header-only library included here appears in everything the
    release says it bundles."""
    r = run(["dpkg-query", "-S", "/usr/include/" + HEADER_ONLY])
    package = r.stdout.decode().split(":")[0]
    source = run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", package]).stdout.decode().split()
    note = run(["readelf", "-n", os.path.join(d, "orvane-linux-x86_64")]).stdout.decode()
    with open(os.path.join(d, "orvane.cdx.json")) as f:
        bom = f.read()
    deb = glob.glob(os.path.join(d, "*.deb"))[0]
    rpm = glob.glob(os.path.join(d, "*.rpm"))[0]
    built_using = run(["dpkg-deb", "-f", deb, "Static-Built-Using"]).stdout.decode()
    provides = run(["rpm", "-qp", "--provides", rpm]).stdout.decode()
    deb_files = run(["dpkg-deb", "-c", deb]).stdout.decode()
    for name, src, version in (("googletest", source[0], source[1]),):
        expect('{"name":"%s","version":"%s"}' % (name, version) in note, "%s %s in the package note" % (name, version),
               note)
        expect("pkg:deb/debian/%s@" % src in bom, "%s in the bill of materials" % name)
        expect(os.path.exists(os.path.join(d, "licenses", name + ".copyright")), "%s's licence text in dist/" % name)
        expect("usr/share/doc/orvane/licenses/%s.copyright" % name in deb_files, "%s's licence text in the .deb" % name)
        expect("%s (= %s)" % (src, version) in built_using, "%s in Static-Built-Using" % src, built_using)
        expect("bundled(%s) = %s" % (name, version) in provides, "bundled(%s) in the rpm's provides" % name, provides)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", choices=["refusals", "apt-lists", "curl-source", "cache", "failed-build", "signed-run"])
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    dist = os.path.abspath(args.dist)
    os.makedirs(work, exist_ok=True)
    steps = {"refusals": lambda: check_refusals(work), "apt-lists": lambda: check_apt_lists(work),
             "curl-source": lambda: check_curl_source(work), "cache": lambda: check_cache(work),
             "failed-build": lambda: check_failed_build(dist, work), "signed-run": lambda: check_signed_run(dist, work)}
    for name, step in steps.items():
        if args.only in (None, name):
            step()
    return 0


if __name__ == "__main__":
    sys.exit(main())
