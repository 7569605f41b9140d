#!/usr/bin/env python3
"""Checks the signed release for real, with a throwaway key made here:

  check_signed_repos.py --dist dist --work build/signed-check

- scripts/sign-release.sh signs a copy of dist/ with the key;
- gpgv accepts SHA256SUMS.asc and refuses it for a changed SHA256SUMS;
- rpm -K verifies each signed .rpm with the exported key, and refuses a
  changed one;
- in a throwaway Debian root (the cached debootstrap root under a writable
  layer, in a private mount namespace) the apt repository, added with
  signed-by=, installs orvane with apt-get; a changed byte in InRelease
  or in the package is refused;
- dnf --installroot installs the x86_64 rpm from the dnf repository with
  gpgcheck and repo_gpgcheck on, and refuses a changed package.
Prints one line per check and exits 1 on the first failure; exits 125 when
this machine cannot make a namespace (outside CI: under CI=true that fails
too). A Debian root that cannot be made is a failure, not a skip.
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


def flip_byte(path, offset_from_end=200):
    with open(path, "r+b") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - offset_from_end))
        b = f.read(1)
        f.seek(max(0, size - offset_from_end))
        f.write(bytes([b[0] ^ 0x01]))


def make_key(work):
    home = os.path.join(work, "gnupg")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, GNUPGHOME=home)
    r = run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Orvane Release Test <test@orvane.example>",
             "rsa3072", "sign", "never"], env=env)
    if r.returncode != 0:
        fail("make a throwaway key", r.stdout.decode())
    key = os.path.join(work, "signing-key.asc")
    with open(key, "wb") as f:
        f.write(run(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env).stdout)
    os.chmod(key, 0o600)  # sign-release.sh refuses a key others can read
    listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env).stdout.decode()
    with open(os.path.join(work, "signing-key.fpr"), "w") as f:  # the pin for this key
        f.write([line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")][0] + "\n")
    run(["gpgconf", "--kill", "all"], env=env)
    shutil.rmtree(home, ignore_errors=True)
    return key


def sign_copy(dist, work, key):
    out = os.path.join(work, "dist")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    names = []
    for pattern in ("orvane-linux-*", "orvane-relink-*.tar.gz", "*.deb", "*.rpm", "orvane.cdx.json"):
        for path in glob.glob(os.path.join(dist, pattern)):
            shutil.copy(path, out)
            names.append(os.path.basename(path))
    r = run(["bash", os.path.join(SOURCE, "scripts", "sign-release.sh"), key, out] + names,
            env=dict(os.environ, ORVANE_RELEASE_KEY_PIN=os.path.join(work, "signing-key.fpr")))
    expect(r.returncode == 0 and b"release: signed with " in r.stdout, "sign-release.sh signs", r.stdout.decode())
    return out


def check_sums(out, work):
    keyring = os.path.join(out, "orvane-archive-keyring.gpg")
    r = run(["gpgv", "--keyring", keyring, os.path.join(out, "SHA256SUMS.asc"), os.path.join(out, "SHA256SUMS")])
    expect(r.returncode == 0, "gpgv accepts SHA256SUMS.asc", r.stdout.decode())
    r = run(["sha256sum", "-c", "SHA256SUMS"], cwd=out)
    expect(r.returncode == 0, "SHA256SUMS matches the signed files", r.stdout.decode())
    changed = os.path.join(work, "SHA256SUMS.changed")
    shutil.copy(os.path.join(out, "SHA256SUMS"), changed)
    flip_byte(changed, 10)
    r = run(["gpgv", "--keyring", keyring, os.path.join(out, "SHA256SUMS.asc"), changed])
    expect(r.returncode != 0, "gpgv refuses a changed SHA256SUMS")


def check_valid_until(out):
    """The apt repository expires: a mirror cannot serve it for ever."""
    import email.utils
    import re
    import time
    with open(os.path.join(out, "repo", "apt", "dists", "stable", "InRelease")) as f:
        m = re.search(r"^Valid-Until: (.+)$", f.read(), re.M)
    expect(m, "the apt repository's InRelease has Valid-Until")
    left = email.utils.mktime_tz(email.utils.parsedate_tz(m.group(1))) - time.time()
    expect(29 * 86400 < left <= 30 * 86400 + 60, "the apt repository is valid for 30 days", m.group(1))


def check_rpm_signatures(out, work):
    db = os.path.join(work, "rpmdb")
    shutil.rmtree(db, ignore_errors=True)
    os.makedirs(db)
    r = run(["rpm", "--dbpath", db, "--import", os.path.join(out, "orvane-archive-keyring.asc")])
    expect(r.returncode == 0, "rpm imports the public key", r.stdout.decode())
    for rpm in sorted(glob.glob(os.path.join(out, "*.rpm"))):
        r = run(["rpm", "--dbpath", db, "-K", rpm])
        expect(r.returncode == 0 and b"signatures OK" in r.stdout, "rpm -K %s" % os.path.basename(rpm),
               r.stdout.decode())
    changed = os.path.join(work, "changed.rpm")
    shutil.copy(sorted(glob.glob(os.path.join(out, "*.x86_64.rpm")))[0], changed)
    flip_byte(changed, 5000)
    r = run(["rpm", "--dbpath", db, "-K", changed])
    expect(r.returncode != 0, "rpm -K refuses a changed package", r.stdout.decode())


def debian_root():
    """The black-box suite's cached Debian root (made on first use)."""
    sys.path.insert(0, os.path.join(SOURCE, "tests", "blackbox"))
    from cases.fresh_roots import fresh_root_base  # noqa: E402
    return fresh_root_base()


def apt_in_root(base, work, name, repo, keyring, commands):
    """Runs shell commands in a throwaway root over `base` with `repo` at
    /srv/repo and only that repository in apt's sources."""
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    for sub in ("upper", "work", "merged"):
        os.makedirs(os.path.join(d, sub))
    upper = os.path.join(d, "upper")
    os.makedirs(os.path.join(upper, "srv", "repo"))
    os.makedirs(os.path.join(upper, "usr", "share", "keyrings"))
    shutil.copy(keyring, os.path.join(upper, "usr", "share", "keyrings", "orvane-archive-keyring.gpg"))
    os.makedirs(os.path.join(upper, "etc", "apt", "sources.list.d"))
    with open(os.path.join(upper, "etc", "apt", "sources.list.d", "orvane.list"), "w") as f:
        f.write("deb [signed-by=/usr/share/keyrings/orvane-archive-keyring.gpg] file:/srv/repo stable main\n")
    merged = os.path.join(d, "merged")
    only_ours = ("-o Dir::Etc::sourcelist=/etc/apt/sources.list.d/orvane.list -o Dir::Etc::sourceparts=-")
    script = "\n".join([
        "set -e",
        'mount -t overlay overlay -o "lowerdir=%s,upperdir=%s,workdir=%s" "%s"'
        % (base, upper, os.path.join(d, "work"), merged),
        'mount --bind "%s" "%s/srv/repo"' % (repo, merged),
        'mount -t proc proc "%s/proc"' % merged,
        'mount --rbind /dev "%s/dev"' % merged,
        "set +e",
        "export DEBIAN_FRONTEND=noninteractive",
        "chroot '%s' /bin/sh -c '%s'" % (merged, "; ".join(c.replace("APT_OPTS", only_ours) for c in commands)),
    ])
    r = run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script])
    return r, upper


def check_apt(out, work):
    try:
        base = debian_root()
    except Exception as e:  # noqa: BLE001 - the reason is printed
        fail("make the Debian root", str(e))
    repo = os.path.join(out, "repo", "apt")
    keyring = os.path.join(out, "orvane-archive-keyring.gpg")
    r, upper = apt_in_root(base, work, "apt-good", repo, keyring,
                           ["apt-get APT_OPTS update", "apt-get APT_OPTS install -y --no-install-recommends orvane",
                            "echo status=$?"])
    expect(b"status=0" in r.stdout and os.path.exists(os.path.join(upper, "opt", "orvane", "orvane")),
           "apt-get installs orvane from the signed apt repository", r.stdout.decode()[-3000:])
    bad = os.path.join(work, "repo-bad-inrelease")
    shutil.rmtree(bad, ignore_errors=True)
    shutil.copytree(repo, bad)
    with open(os.path.join(bad, "dists", "stable", "InRelease"), "r+b") as f:
        text = f.read().replace(b"Label: Orvane", b"Label: Orvanf", 1)
        f.seek(0)
        f.write(text)
    os.remove(os.path.join(bad, "dists", "stable", "Release.gpg"))
    r, upper = apt_in_root(base, work, "apt-bad-inrelease", bad, keyring,
                           ["apt-get APT_OPTS update", "echo update=$?",
                            "apt-get APT_OPTS install -y --no-install-recommends orvane", "echo status=$?"])
    expect(b"status=0" not in r.stdout and not os.path.exists(os.path.join(upper, "opt", "orvane")),
           "a changed InRelease is refused", r.stdout.decode()[-3000:])
    bad = os.path.join(work, "repo-bad-deb")
    shutil.rmtree(bad, ignore_errors=True)
    shutil.copytree(repo, bad)
    flip_byte(glob.glob(os.path.join(bad, "pool", "main", "o", "orvane", "*_amd64.deb"))[0], 5000)
    r, upper = apt_in_root(base, work, "apt-bad-deb", bad, keyring,
                           ["apt-get APT_OPTS update", "apt-get APT_OPTS install -y --no-install-recommends orvane",
                            "echo status=$?"])
    expect(b"status=0" not in r.stdout and not os.path.exists(os.path.join(upper, "opt", "orvane")),
           "a changed package in the apt repository is refused", r.stdout.decode()[-3000:])


def dnf_install(out, work, name, repo):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    repos = os.path.join(work, name + ".repos.d")
    shutil.rmtree(repos, ignore_errors=True)
    os.makedirs(repos)
    with open(os.path.join(repos, "orvane.repo"), "w") as f:
        f.write("[orvane]\nname=Orvane\nbaseurl=file://%s\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
                "gpgkey=file://%s\n" % (repo, os.path.join(out, "orvane-archive-keyring.asc")))
    r = run(["dnf", "-y", "-q", "--installroot", root, "--releasever", "9", "--setopt", "reposdir=" + repos,
             "--setopt", "install_weak_deps=0", "--setopt", "cachedir=" + os.path.join(work, name + ".cache"),
             "--nodocs", "install", "orvane"])
    return r, root


def check_dnf(out, work):
    repo = os.path.join(out, "repo", "rpm", "x86_64")
    r, root = dnf_install(out, work, "dnf-good", repo)
    expect(r.returncode == 0 and os.path.exists(os.path.join(root, "opt", "orvane", "orvane")),
           "dnf installs orvane from the signed dnf repository", r.stdout.decode()[-3000:])
    bad = os.path.join(work, "dnf-repo-bad")
    shutil.rmtree(bad, ignore_errors=True)
    shutil.copytree(repo, bad)
    flip_byte(glob.glob(os.path.join(bad, "*.rpm"))[0], 5000)
    r, root = dnf_install(out, work, "dnf-bad", bad)
    expect(r.returncode != 0 and not os.path.exists(os.path.join(root, "opt", "orvane", "orvane")),
           "dnf refuses a changed package", r.stdout.decode()[-3000:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    if run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        if os.environ.get("CI") == "true":
            fail("make a mount namespace")
        print("skipped: this machine cannot make a namespace")
        return 125
    key = make_key(work)
    out = sign_copy(os.path.abspath(args.dist), work, key)
    check_sums(out, work)
    check_valid_until(out)
    check_rpm_signatures(out, work)
    check_dnf(out, work)
    check_apt(out, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
