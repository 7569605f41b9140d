#!/usr/bin/env python3
"""Checks the release packages for real:

  check_packages.py --dist dist --work build/packages-check

- lintian on every .deb: no error; rpmlint (with packaging/orvane.rpmlintrc)
  on every .rpm: no error;
- the metadata and trees: rpm -qpi / -qpR / file flags, and each .rpm
  unpacked with rpm2cpio; dpkg-deb for each .deb; the binary inside is the
  release binary byte for byte;
- install, upgrade and removal of the .deb with dpkg in a throwaway root
  (dpkg --root, its own database and log): the administrator's changed
  orvane.yml survives an upgrade, a removal keeps it, a purge leaves nothing.
Prints one line per check and exits 1 on the first failure.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from checks import expect, fail, ok, run  # noqa: E402


def build_deb(work, name, binary, version, config):
    build = os.path.join(work, name)
    shutil.rmtree(build, ignore_errors=True)
    r = run(["cmake", "-S", os.path.join(SOURCE, "packaging"), "-B", build, "-DORVANE_BINARY=" + binary,
             "-DORVANE_ARCH=x86_64", "-DORVANE_PACKAGE_FORMAT=DEB", "-DORVANE_PACKAGE_VERSION=" + version,
             "-DORVANE_CONFIG=" + config])
    if r.returncode != 0:
        fail("configure %s" % name, r.stdout.decode())
    r = run(["cpack"], cwd=build)
    if r.returncode != 0:
        fail("cpack %s" % name, r.stdout.decode())
    return glob.glob(os.path.join(build, "out", "*.deb"))[0]


def tree(root):
    out = set()
    for base, dirs, files in os.walk(root):
        for n in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            out.add(os.path.relpath(os.path.join(base, n), root))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    dist = os.path.abspath(args.dist)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    debs = sorted(glob.glob(os.path.join(dist, "*.deb")))
    rpms = sorted(glob.glob(os.path.join(dist, "*.rpm")))
    expect([os.path.basename(d).split("_")[-1] for d in debs] == ["amd64.deb", "arm64.deb"], "two .deb packages",
           repr(debs))
    expect([os.path.basename(r).rsplit(".", 2)[-2] for r in rpms] == ["aarch64", "x86_64"], "two .rpm packages",
           repr(rpms))
    binaries = {"amd64": "orvane-linux-x86_64", "arm64": "orvane-linux-aarch64",
                "x86_64": "orvane-linux-x86_64", "aarch64": "orvane-linux-aarch64"}
    expected_tree = {"opt/orvane/orvane", "opt/orvane/orvane.yml", "opt/orvane/templates/wazuh/agent.conf",
                     "usr/sbin/orvane", "usr/share/man/man8/orvane.8.gz", "usr/share/doc/orvane/copyright",
                     "usr/share/doc/orvane/changelog.gz", "usr/share/doc/orvane/orvane.cdx.json"}
    expected_tree |= {"usr/share/doc/orvane/licenses/" + n for n in os.listdir(os.path.join(dist, "licenses"))}

    for deb in debs:
        name = os.path.basename(deb)
        r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
        expect(r.returncode == 0 and b"\nE: " not in b"\n" + r.stdout, "lintian %s: no error" % name, r.stdout.decode())
        info = run(["dpkg-deb", "-f", deb]).stdout.decode()
        expect("Depends:" not in info and "Maintainer: " in info and "Homepage: " in info,
               "%s: no dependency, maintainer and homepage" % name, info)
        conffiles = run(["dpkg-deb", "--ctrl-tarfile", deb]).returncode == 0 and \
            subprocess.run("dpkg-deb -I %s conffiles" % deb, shell=True, stdout=subprocess.PIPE).stdout.decode()
        expect(conffiles == "/opt/orvane/orvane.yml\n/opt/orvane/templates/wazuh/agent.conf\n",
               "%s: conffiles" % name, conffiles)
        unpacked = os.path.join(work, "deb-" + name)
        shutil.rmtree(unpacked, ignore_errors=True)
        run(["dpkg-deb", "-x", deb, unpacked])
        expect(tree(unpacked) - {"usr/share/lintian/overrides/orvane"} == expected_tree, "%s: tree" % name,
               repr(sorted(tree(unpacked))))
        arch = name.split("_")[-1][:-4]
        with open(os.path.join(unpacked, "opt/orvane/orvane"), "rb") as a, \
                open(os.path.join(dist, binaries[arch]), "rb") as b:
            expect(a.read() == b.read(), "%s: the release binary" % name)
        expect(os.readlink(os.path.join(unpacked, "usr/sbin/orvane")) == "/opt/orvane/orvane",
               "%s: /usr/sbin/orvane link" % name)

    for rpm in rpms:
        name = os.path.basename(rpm)
        r = run(["rpmlint", "-r", os.path.join(SOURCE, "packaging", "orvane.rpmlintrc"), rpm])
        expect(b" 0 errors" in r.stdout, "rpmlint %s: no error" % name, r.stdout.decode())
        flags = run(["rpm", "-qp", "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]", rpm]).stdout.decode()
        expect(" /opt/orvane/orvane.yml" in flags and "cn /opt/orvane/orvane.yml" in flags and
               "cn /opt/orvane/templates/wazuh/agent.conf" in flags,
               "%s: %%config(noreplace) for the settings and the template" % name, flags)
        requires = run(["rpm", "-qpR", rpm]).stdout.decode().split("\n")
        expect(all(not line or line.startswith("rpmlib(") for line in requires), "%s: no dependency" % name,
               repr(requires))
        info = run(["rpm", "-qpi", rpm]).stdout.decode()
        expect("License     : " in info and "Packager    : " in info and "URL         : " in info,
               "%s: licence, packager, URL" % name, info)
        unpacked = os.path.join(work, "rpm-" + name)
        shutil.rmtree(unpacked, ignore_errors=True)
        os.makedirs(unpacked)
        r = subprocess.run("rpm2cpio %s | cpio -idm --quiet" % rpm, shell=True, cwd=unpacked,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        expect(r.returncode == 0 and tree(unpacked) == expected_tree, "%s: unpacked tree" % name,
               r.stdout.decode() + repr(sorted(tree(unpacked))))
        arch = name.rsplit(".", 2)[-2]
        with open(os.path.join(unpacked, "opt/orvane/orvane"), "rb") as a, \
                open(os.path.join(dist, binaries[arch]), "rb") as b:
            expect(a.read() == b.read(), "%s: the release binary" % name)

    # The manual page: clean for mandoc's linter, and man shows it.
    page = os.path.join(SOURCE, "man", "orvane.8")
    r = run(["mandoc", "-T", "lint", "-W", "style", page])
    expect(r.returncode == 0 and r.stdout == b"", "mandoc -T lint orvane.8: nothing to report", r.stdout.decode())
    r = run(["man", "-l", page], env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
    expect(r.returncode == 0 and b"SYNOPSIS" in r.stdout and b"TROUBLESHOOTING" in r.stdout, "man -l orvane.8",
           r.stdout.decode()[:2000])

    # Install, upgrade, remove and purge in a throwaway root.
    binary = os.path.join(dist, "orvane-linux-x86_64")
    cfg1 = os.path.join(work, "orvane-1.yml")
    cfg2 = os.path.join(work, "orvane-2.yml")
    shutil.copy(os.path.join(SOURCE, "packaging", "orvane.yml"), cfg1)
    with open(cfg2, "w") as f:
        f.write(open(cfg1).read() + "# a setting added in version 2\n")
    deb1 = build_deb(work, "deb-v1", binary, "1.0.0", cfg1)
    deb2 = build_deb(work, "deb-v2", binary, "2.0.0", cfg2)
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"):
        os.makedirs(os.path.join(root, d))
    for f in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
        open(os.path.join(root, f), "w").close()
    dpkg = ["dpkg", "--root=" + root, "--log=" + os.path.join(root, "var/log/dpkg.log")]

    r = run(dpkg + ["-i", deb1])
    expect(r.returncode == 0, "dpkg -i 1.0.0", r.stdout.decode())
    r = run(["chroot", root, "/usr/sbin/orvane", "-h"])
    expect(r.returncode == 2 and b"Usage: orvane [options]" in r.stdout, "the installed binary runs in the bare root",
           r.stdout.decode())
    conf = os.path.join(root, "opt/orvane/orvane.yml")
    with open(conf, "a") as f:
        f.write("# changed by the administrator\n")
    changed = open(conf).read()
    r = run(dpkg + ["--force-confold", "-i", deb2])
    expect(r.returncode == 0, "dpkg -i 2.0.0 (upgrade)", r.stdout.decode())
    expect(open(conf).read() == changed, "the administrator's orvane.yml survives the upgrade")
    expect(open(conf + ".dpkg-dist").read() == open(cfg2).read(), "the new default is kept beside it")
    status = run(dpkg + ["-s", "orvane"]).stdout.decode()
    expect("Version: 2.0.0" in status, "version 2.0.0 installed", status)
    r = run(dpkg + ["-r", "orvane"])
    expect(r.returncode == 0 and not os.path.exists(os.path.join(root, "opt/orvane/orvane")) and
           os.path.exists(conf), "dpkg -r removes the binary and keeps the settings", r.stdout.decode())
    r = run(dpkg + ["-P", "orvane"])
    left = {p for p in tree(root) if not p.startswith(("var/lib/dpkg", "var/log"))}
    expect(r.returncode == 0 and left == set(), "dpkg -P leaves nothing behind", r.stdout.decode() + repr(left))
    print("all package checks passed")


if __name__ == "__main__":
    main()
