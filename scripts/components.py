#!/usr/bin/env python3
"""Prints what a release binary is made of, as its build really used it:

  components.py BUILD_DIR CURL_PREFIX

- the archive members the linker pulled in and the object files it loaded
  (the link map, BUILD_DIR/orvane.map);
- the headers the compiler read (its dependency files, as ninja recorded
  them: `ninja -t deps`).

Each file is mapped to what it came from: the project's own tree is the
program itself; the curl prefix is Debian's curl source built by
build-curl.sh; a Debian package unpacked into the release cache (the arm64
yaml-cpp) names itself in its DEBIAN-PACKAGE file; every other file must
belong to an installed Debian package (dpkg-query -S), whose source package
and source version it takes. A file that nothing accounts for ends the
release. One line per Debian source package, sorted, tab-separated:

  name  Debian source package  Debian version  licence  licence file

The licence is the SPDX expression of the known libraries below, else the
`License:` of the `Files: *` stanza of the package's copyright file; the
licence file is that copyright file (for curl, its COPYING).
"""
import os
import re
import subprocess
import sys

# How the bill of materials names a source package and its SPDX licence.
# A source package not listed here still appears, under its own name.
KNOWN = {
    "curl": ("curl", "curl"),
    "openssl": ("openssl", "Apache-2.0"),
    "nghttp2": ("nghttp2", "MIT"),
    "c-ares": ("c-ares", "MIT"),
    "zlib": ("zlib", "Zlib"),
    "yaml-cpp": ("yaml-cpp", "MIT"),
    "glibc": ("glibc", "LGPL-2.1-or-later"),
    "gcc-12": ("libstdc++", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "nlohmann-json3": ("nlohmann-json", "MIT"),
    "linux": ("linux-libc-dev", "GPL-2.0-only WITH Linux-syscall-note"),
}


def fail(message):
    sys.exit("release: " + message)


def linked_files(build):
    """The archives the link took members from, and the objects it loaded."""
    path = os.path.join(build, "orvane.map")
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        fail("no link map (%s)" % e)
    files = set()
    # The section listing each pulled member on a line of its own,
    # /path/libfoo.a(member.o), up to the map's next heading.
    start = text.find("Archive member included to satisfy reference by file (symbol)")
    if start >= 0:
        members = re.split(r"^(?:Allocating common symbols|Discarded input sections|Memory Configuration)",
                           text[start:], maxsplit=1, flags=re.M)[0]
        for m in re.finditer(r"^(\S+?\.a)\([^)\n]*\)", members, re.M):
            files.add(m.group(1) if os.path.isabs(m.group(1)) else os.path.join(build, m.group(1)))
    for m in re.finditer(r"^LOAD (\S+)$", text, re.M):
        if m.group(1).endswith(".o"):
            files.add(m.group(1) if os.path.isabs(m.group(1)) else os.path.join(build, m.group(1)))
    if not files:
        fail("the link map %s names no input" % path)
    return files


def headers_read(build):
    r = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if r.returncode != 0:
        fail("ninja -t deps: " + r.stderr)
    files = set()
    for line in r.stdout.splitlines():
        if line.startswith("    "):
            p = line.strip()
            files.add(p if os.path.isabs(p) else os.path.join(build, p))
    if not files:
        fail("ninja recorded no header that the compiler read in " + build)
    return files


def unpacked_package(path):
    """The DEBIAN-PACKAGE file of a package unpacked in the release cache."""
    d = os.path.dirname(path)
    while d not in ("/", ""):
        marker = os.path.join(d, "DEBIAN-PACKAGE")
        if os.path.isfile(marker):
            with open(marker) as f:
                package, source, version = f.read().split()
            return d, package, source, version
        d = os.path.dirname(d)
    return None


def owners(paths):
    """dpkg's owner package of each path (with its architecture)."""
    r = subprocess.run(["dpkg-query", "-S"] + sorted(paths), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    found = {}
    for line in r.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        packages, path = line.split(": ", 1)
        found[path] = packages.split(", ")[0]
    return found


def copyright_licence(path):
    """`License:` of the `Files: *` stanza of a machine-readable copyright."""
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return "NOASSERTION"
    for stanza in re.split(r"\n\s*\n", text):
        if re.search(r"^Files:\s*\*\s*$", stanza, re.M):
            m = re.search(r"^License:\s*(\S.*)$", stanza, re.M)
            if m:
                return m.group(1).strip()
    return "NOASSERTION"


def cross_source(package, source, version, built_using):
    """A cross-compiler's copy of a library (libc6-dev-arm64-cross) is built
    from the native package's source at the version its Built-Using names:
    that is what the binary holds, not the packaging source."""
    m = re.match(r"^(.+)-[a-z0-9]+-cross$", package.split(":")[0])
    if not m:
        return source, version
    r = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}\n", m.group(1)], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    native = r.stdout.split("\n")[0].strip()
    for entry in built_using.split(","):
        e = re.match(r"^\s*(\S+) \(= (\S+)\)\s*$", entry)
        if e and e.group(1) == native:
            return native, e.group(2)
    fail("%s (source %s) names no %s in its Built-Using: %s" % (package, source, native or m.group(1), built_using))


def derive(build, prefix, root):
    prefix = os.path.realpath(prefix)
    root = os.path.realpath(root)
    build = os.path.realpath(build)
    # (source package, version) -> licence file; a source read at two
    # versions (a cross compiler's own glibc, and the native headers) is
    # listed at both.
    rows = {}
    ask = {}  # path as dpkg knows it -> the file
    for f in sorted(linked_files(build) | headers_read(build)):
        real = os.path.realpath(f)
        if real.startswith(prefix + "/"):
            with open(os.path.join(prefix, "debian-version.txt")) as v:
                rows[("curl", v.read().strip())] = os.path.join(prefix, "COPYING")
            continue
        if real.startswith(root + "/") or real.startswith(build + "/"):
            continue  # the program itself
        unpacked = unpacked_package(real)
        if unpacked:
            d, package, source, version = unpacked
            rows[(source, version)] = os.path.join(d, "usr", "share", "doc", package, "copyright")
            continue
        ask[os.path.normpath(f)] = f
        ask[real] = f
        if real.startswith("/usr/"):
            ask[real[4:]] = f  # registered before /usr was merged
    owned = owners(ask)
    owner_of = {}
    for path, package in owned.items():
        owner_of.setdefault(ask[path], package)
    missing = sorted({f for f in ask.values() if f not in owner_of})
    if missing:
        fail("no Debian package holds %s: the bill of materials cannot name it" % ", ".join(missing[:5]))
    packages = sorted(set(owner_of.values()))
    r = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package}\t${source:Package}\t${source:Version}\t${Built-Using}\n"]
                       + packages, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        fail("dpkg-query -W: " + r.stderr)
    for line in sorted(r.stdout.splitlines()):
        package, source, version, built_using = line.split("\t")
        source, version = cross_source(package, source, version, built_using)
        rows.setdefault((source, version), "/usr/share/doc/%s/copyright" % package.split(":")[0])
    out = []
    for source, version in sorted(rows, key=lambda k: (KNOWN.get(k[0], (k[0],))[0], k[1])):
        licence_file = rows[(source, version)]
        name, licence = KNOWN.get(source, (source, None))
        out.append("\t".join([name, source, version, licence or copyright_licence(licence_file), licence_file]))
    return out


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for line in derive(argv[1], argv[2], root):
        print(line)


if __name__ == "__main__":
    main(sys.argv)
