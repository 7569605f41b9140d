#!/usr/bin/env python3
"""Checks what the release says about itself against what it is:

  check_release.py --dist dist --work build/release-check

- the version scheme of scripts/version.sh in a throwaway git repository
  (no tag, an annotated tag, commits after it, a lightweight tag), ordered
  the same by dpkg and by rpm;
- dist/VERSION is the first line every binary prints, and the version in
  each binary's .note.package, the packages and the bill of materials;
- the bill of materials validates against the CycloneDX 1.5 JSON schema (the
  schema files of the @cyclonedx/cyclonedx-library npm package, checked by
  Debian's python3-jsonschema), holds each binary's SHA-256, and each
  library at the version dpkg says is installed;
- Static-Built-Using in the .deb, bundled() Provides and %changelog in the
  .rpm, the licence texts in dist/ and in both packages;
- the relinking kit links a program that answers as the release does;
- build-curl.sh builds from the curl source apt offers now, not from a
  cached source of another version.
Prints one line per check and exits 1 on the first failure.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from checks import expect, fail, ok, run  # noqa: E402
CYCLONEDX_LIBRARY = "@cyclonedx/cyclonedx-library@10.5.1"
ARCHES = {"x86_64": "amd64", "aarch64": "arm64"}
# What every release binary bundles at least (the link and the headers the
# compiler read decide the rest).
BUNDLED = ["curl", "openssl", "nghttp2", "c-ares", "zlib", "yaml-cpp", "glibc", "libstdc++", "linux-libc-dev"]


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example")
    r = run(["git", "-C", repo] + list(args), env=env)
    if r.returncode != 0:
        fail("git " + " ".join(args), r.stdout.decode())
    return r.stdout.decode().strip()


def version_of(repo):
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_VERSION"}
    r = run(["bash", os.path.join(repo, "scripts", "version.sh")], env=env)
    if r.returncode != 0:
        fail("version.sh", r.stdout.decode())
    return r.stdout.decode().strip()


def dpkg_lt(a, b):
    return run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


def rpm_lt(a, b):
    r = run(["rpm", "--eval", "%%{lua: print(rpm.vercmp('%s', '%s'))}" % (a, b)])
    return r.stdout.decode().strip() == "-1"


def check_version_scheme(work):
    repo = os.path.join(work, "repo")
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(os.path.join(repo, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", "version.sh"), os.path.join(repo, "scripts"))
    git(repo, "init", "-q")
    seen = []

    def commit(n):
        git(repo, "commit", "-q", "--allow-empty", "-m", "c%d" % n)
        return git(repo, "rev-parse", "--short=12", "HEAD")

    git(repo, "add", "scripts/version.sh")
    h = commit(1)
    v = version_of(repo)
    expect(v == "0.0.0+1.g" + h, "no tag: 0.0.0+COUNT.gHASH", v)
    seen.append(v)
    commit(2)
    git(repo, "tag", "v9.9.9")  # lightweight: not a release
    v = version_of(repo)
    expect(v.startswith("0.0.0+2.g"), "a lightweight tag does not count", v)
    seen.append(v)
    git(repo, "tag", "-a", "-m", "release", "v1.2.3")
    v = version_of(repo)
    expect(v == "1.2.3", "on an annotated tag: X.Y.Z", v)
    seen.append(v)
    for n in range(3, 13):
        h = commit(n)
    v = version_of(repo)
    expect(v == "1.2.3+10.g" + h, "after the tag: X.Y.Z+COUNT.gHASH", v)
    seen.insert(3, v)
    seen.insert(3, "1.2.3+9.gffffffffffff")
    seen.append("1.2.4")
    order = [(a, b) for a, b in zip(seen, seen[1:])]
    expect(all(dpkg_lt(a, b) for a, b in order), "dpkg orders the versions", repr(seen))
    expect(all(rpm_lt(a, b) for a, b in order), "rpm orders the versions", repr(seen))
    env = dict(os.environ, ORVANE_VERSION="7.7.7")
    r = run(["bash", os.path.join(repo, "scripts", "version.sh")], env=env)
    expect(r.stdout.decode().strip() == "7.7.7", "ORVANE_VERSION overrides")
    for bad in ("7.7", "7.7.7-1", "v7.7.7", "7.7.7+", "7.7.7 ", "7.7.7+a/b"):
        r = run(["bash", os.path.join(repo, "scripts", "version.sh")], env=dict(os.environ, ORVANE_VERSION=bad))
        expect(r.returncode != 0 and not r.stdout.decode().strip().startswith("7"),
               "ORVANE_VERSION=%r is refused" % bad, r.stdout.decode())
    # Changes not committed: the version says so, after the clean commit and
    # before the next one, for dpkg and rpm alike.
    clean = version_of(repo)
    with open(os.path.join(repo, "scripts", "version.sh"), "a") as f:
        f.write("\n")
    dirty = version_of(repo)
    expect(dirty == clean + ".dirty", "a changed tracked file: X.Y.Z+N.gHASH.dirty", dirty)
    git(repo, "checkout", "--", "scripts/version.sh")
    expect(version_of(repo) == clean, "the same tree committed again is clean")
    with open(os.path.join(repo, "new-file"), "w") as f:
        f.write("x\n")
    expect(version_of(repo) == clean + ".dirty", "an untracked file makes the tree dirty")
    git(repo, "add", "new-file")
    h = commit(13)
    expect(version_of(repo) == "1.2.3+11.g" + h, "committed, it is clean")
    git(repo, "tag", "-a", "-m", "release", "v1.2.4")
    with open(os.path.join(repo, "new-file"), "w") as f:
        f.write("y\n")
    on_tag = version_of(repo)
    expect(on_tag == "1.2.4+0.g%s.dirty" % h, "changes on a tag: X.Y.Z+0.gHASH.dirty", on_tag)
    order = [clean, dirty, "1.2.3+11.g" + h, "1.2.4", on_tag, "1.2.4+1.g000000000000"]
    pairs = list(zip(order, order[1:]))
    expect(all(dpkg_lt(a, b) for a, b in pairs) and all(rpm_lt(a, b) for a, b in pairs),
           "dpkg and rpm order dirty versions after their commit", repr(order))


def package_note(binary):
    r = run(["readelf", "-n", binary])
    m = re.search(r"Packaging Metadata: (\{.*\})", r.stdout.decode())
    if not m:
        fail("a .note.package in " + binary, r.stdout.decode())
    return json.loads(m.group(1))


def installed_source_versions(deb_arch):
    versions = {}
    for name, package in (("openssl", "libssl-dev"), ("nghttp2", "libnghttp2-dev"), ("c-ares", "libc-ares-dev"),
                          ("zlib", "zlib1g-dev"), ("glibc", "libc6-dev"), ("libstdc++", "libstdc++-12-dev"),
                          ("linux-libc-dev", "linux-libc-dev")):
        r = run(["dpkg-query", "-W", "-f=${source:Version}", "%s:%s" % (package, deb_arch)])
        if r.returncode != 0:  # an architecture-independent package (headers only)
            r = run(["dpkg-query", "-W", "-f=${source:Version}", package])
        versions[name] = r.stdout.decode().strip()
    return versions


def check_identity(dist):
    with open(os.path.join(dist, "VERSION")) as f:
        version = f.read().strip()
    expect(version == version_of(SOURCE) or os.environ.get("ORVANE_VERSION"), "dist/VERSION is git's version",
           version)
    for arch in ARCHES:
        binary = os.path.join(dist, "orvane-linux-" + arch)
        if not os.path.exists(binary):
            continue
        note = package_note(binary)
        expect(note["name"] == "orvane" and note["version"] == (version or "0.0.0") and
               note["architecture"] == arch, "%s: .note.package names the build" % arch, repr(note))
        names = [c["name"] for c in note["components"]]
        expect(set(BUNDLED) <= set(names) and names == sorted(names),
               "%s: .note.package lists the bundled components, the kernel headers too" % arch, repr(names))
    r = run([os.path.join(dist, "orvane-linux-x86_64"), "-h"])
    expect(r.stdout.decode().splitlines()[0] == "Version: " + version, "the binary prints dist/VERSION",
           r.stdout.decode())
    return version or "0.0.0"


def cyclonedx_schema(work):
    """The CycloneDX 1.5 schemas from the npm registry, cached."""
    cache = os.path.join(os.environ.get("ORVANE_RELEASE_CACHE") or os.path.expanduser("~/.cache/orvane-release"),
                         "cyclonedx")
    os.makedirs(cache, exist_ok=True)
    tarballs = glob.glob(os.path.join(cache, "cyclonedx-cyclonedx-library-10.5.1.tgz"))
    if not tarballs:
        r = run(["npm", "pack", "--silent", "--pack-destination", cache, CYCLONEDX_LIBRARY], cwd=work)
        if r.returncode != 0:
            fail("npm pack " + CYCLONEDX_LIBRARY, r.stdout.decode())
        tarballs = glob.glob(os.path.join(cache, "cyclonedx-cyclonedx-library-10.5.1.tgz"))
    schemas = {}
    with tarfile.open(tarballs[0]) as tar:
        for name in ("bom-1.5", "spdx", "jsf-0.82"):
            member = tar.getmember("package/res/schema/%s.SNAPSHOT.schema.json" % name)
            schemas[name] = json.load(tar.extractfile(member))
    return schemas


def check_bom(dist, work, version):
    import jsonschema
    path = os.path.join(dist, "orvane.cdx.json")
    with open(path) as f:
        bom = json.load(f)
    schemas = cyclonedx_schema(work)
    base = "http://cyclonedx.org/schema/"
    store = {}
    for name, doc in schemas.items():
        for key in (base + name + ".schema.json", base + name + ".SNAPSHOT.schema.json"):
            store[key] = doc
    resolver = jsonschema.RefResolver(base + "bom-1.5.schema.json", schemas["bom-1.5"], store=store)
    errors = sorted(jsonschema.Draft7Validator(schemas["bom-1.5"], resolver=resolver,
                                               format_checker=jsonschema.FormatChecker()).iter_errors(bom),
                    key=str)
    expect(not errors, "the bill of materials is valid CycloneDX 1.5", "\n".join(str(e) for e in errors[:3]))
    expect(bom["metadata"]["component"]["version"] == version, "the bill of materials has the version")
    apps = {c["name"]: c for c in bom["components"] if c["type"] == "application"}
    for arch in ARCHES:
        binary = os.path.join(dist, "orvane-linux-" + arch)
        if not os.path.exists(binary):
            continue
        with open(binary, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        expect(apps["orvane-linux-" + arch]["hashes"] == [{"alg": "SHA-256", "content": digest}],
               "%s: the bill of materials holds the binary's SHA-256" % arch)
    # The x86_64 binary's libraries (aarch64's may be other versions: the
    # cross compiler's own glibc and libstdc++).
    x86_64 = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}["orvane-linux-x86_64"]
    libs = {c["name"]: c for c in bom["components"] if c["type"] == "library" and c["bom-ref"] in x86_64}
    installed = installed_source_versions("amd64")
    for name, want in installed.items():
        expect(libs[name]["version"] == want and libs[name]["purl"].startswith("pkg:deb/debian/"),
               "the bill of materials has %s %s" % (name, want), repr(libs.get(name)))
    expect({"curl", "yaml-cpp"} <= set(libs), "the bill of materials has curl and yaml-cpp")
    return libs


def check_packages(dist, libs, version):
    debs = glob.glob(os.path.join(dist, "orvane_*_amd64.deb"))
    rpms = glob.glob(os.path.join(dist, "orvane-*.x86_64.rpm"))
    expect(len(debs) == 1 and len(rpms) == 1, "one .deb and one .rpm for x86_64", repr(debs + rpms))
    field = run(["dpkg-deb", "-f", debs[0], "Static-Built-Using"]).stdout.decode()
    for name, source in (("openssl", "openssl"), ("curl", "curl"), ("glibc", "glibc"), ("linux-libc-dev", "linux")):
        expect("%s (= %s)" % (source, libs[name]["version"]) in field, "Static-Built-Using names %s" % source, field)
    expect(run(["dpkg-deb", "-f", debs[0], "Version"]).stdout.decode().strip() == version, ".deb version")
    contents = run(["dpkg-deb", "-c", debs[0]]).stdout.decode()
    for rel in ("usr/share/doc/orvane/licenses/Apache-2.0", "usr/share/doc/orvane/licenses/LGPL-2.1",
                "usr/share/doc/orvane/licenses/GPL-3", "usr/share/doc/orvane/licenses/curl.copyright",
                "usr/share/doc/orvane/orvane.cdx.json"):
        expect("./" + rel in contents, ".deb holds " + rel, contents[-2000:])
    provides = run(["rpm", "-qp", "--provides", rpms[0]]).stdout.decode()
    expect("bundled(openssl) = %s" % libs["openssl"]["version"] in provides, "rpm Provides bundled(openssl)",
           provides)
    # One list says it all: the note's components are the rpm's bundled()
    # provides, the licence texts, and (by source) Static-Built-Using.
    note = package_note(os.path.join(dist, "orvane-linux-x86_64"))["components"]
    bundled = sorted(re.findall(r"^bundled\((.+)\) = (.+)$", provides, re.M))
    expect(bundled == sorted((c["name"], c["version"]) for c in note), "rpm bundled() provides are the note's",
           repr(bundled))
    expect(len(field.split(", ")) == len({(libs[c["name"]]["purl"]) for c in note}),
           "Static-Built-Using has one entry per source package of the note", field)
    licences = set(os.listdir(os.path.join(dist, "licenses")))
    expect({c["name"] + ".copyright" for c in note} <= licences, "a licence text per component of the note")
    changelog = run(["rpm", "-qp", "--changelog", rpms[0]]).stdout.decode()
    with open(os.path.join(SOURCE, "packaging", "changelog")) as f:
        top = re.match(r"\S+ \(([^)]+)\)", f.read()).group(1)
    expect(re.search(r"^\* .* - %s$" % re.escape(top), changelog, re.M), "rpm %changelog is the project's",
           changelog)
    licences = run(["rpm", "-qp", "--licensefiles", rpms[0]]).stdout.decode()
    expect("/usr/share/doc/orvane/licenses/Apache-2.0" in licences, "rpm %license holds the licence texts", licences)


def check_licences(dist):
    d = os.path.join(dist, "licenses")
    names = set(os.listdir(d))
    want = {"Apache-2.0", "LGPL-2.1", "GPL-3", "orvane.LICENSE"} | {
        "%s.copyright" % n for n in BUNDLED}
    expect(want <= names, "dist/licenses holds every licence text", repr(sorted(names)))
    with open(os.path.join(d, "libstdc++.copyright")) as f:
        expect("GCC RUNTIME LIBRARY EXCEPTION" in f.read(), "the GCC runtime library exception's text")


def check_curl_cache_rule(work):
    """A cached curl source of another version is not used."""
    cache = os.path.join(work, "cache")
    shutil.rmtree(cache, ignore_errors=True)
    stale = os.path.join(cache, "src", "curl-7.0.0", "debian")
    os.makedirs(stale)
    with open(os.path.join(stale, "changelog"), "w") as f:
        f.write("curl (7.0.0-1) unstable; urgency=medium\n\n  * old\n\n -- x <x@example>  "
                "Mon, 01 Jan 2024 00:00:00 +0000\n")
    r = run(["apt-get", "source", "--print-uris", "curl"])
    want = re.search(r" curl_(\S+)\.dsc ", r.stdout.decode()).group(1)
    r = run(["bash", os.path.join(SOURCE, "scripts", "build-curl.sh"), "x86_64", "--source"],
            env=dict(os.environ, ORVANE_RELEASE_CACHE=cache))
    srcdir = r.stdout.decode().strip().splitlines()[-1] if r.returncode == 0 else ""
    got = run(["dpkg-parsechangelog", "-l", os.path.join(srcdir, "debian", "changelog"), "-S", "Version"])
    expect(r.returncode == 0 and got.stdout.decode().strip() == want,
           "build-curl.sh builds apt's curl source %s, not a cached other version" % want, r.stdout.decode())
    shutil.rmtree(cache, ignore_errors=True)


def check_relink_kit(dist, work):
    """Relinked with this machine's libc.a, the kit gives a program that
    answers -h byte for byte as the release binary does."""
    kit = os.path.join(dist, "orvane-relink-x86_64.tar.gz")
    out = os.path.join(work, "relink")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with tarfile.open(kit) as tar:
        tar.extractall(out)
    r = run(["sh", os.path.join(out, "orvane-relink-x86_64", "link.sh")])
    expect(r.returncode == 0, "the relinking kit links", r.stdout.decode())
    program = os.path.join(out, "orvane-relink-x86_64", "orvane")
    stripped = program + ".stripped"
    run(["strip", "--strip-all", "--remove-section=.comment", "-o", stripped, program])
    with open(stripped, "rb") as a, open(os.path.join(dist, "orvane-linux-x86_64"), "rb") as b:
        expect(a.read() == b.read(), "relinked and stripped, it is the release binary byte for byte "
               "(the link is reproducible)")
    relinked = run([program, "-h"])
    release = run([os.path.join(dist, "orvane-linux-x86_64"), "-h"])
    expect((relinked.returncode, relinked.stdout) == (release.returncode, release.stdout),
           "the relinked program answers -h as the release does", relinked.stdout.decode())
    expect(all(os.path.exists(os.path.join(dist, "orvane-relink-%s.tar.gz" % a)) for a in ARCHES),
           "a relinking kit per architecture")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    check_version_scheme(args.work)
    version = check_identity(args.dist)
    libs = check_bom(args.dist, args.work, version)
    check_packages(args.dist, libs, version)
    check_licences(args.dist)
    check_relink_kit(args.dist, args.work)
    check_curl_cache_rule(args.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
