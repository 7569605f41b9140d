#!/usr/bin/env bash
# Signs a release directory and makes its package repositories:
#   sign-release.sh KEY_FILE DIST
# KEY_FILE is an ASCII-armoured OpenPGP secret key without passphrase; it is
# imported into a temporary keyring that is removed afterwards. With an empty
# KEY_FILE nothing is signed and the repositories are made unsigned.
#  - the .rpm files get rpm's own signature;
#  - DIST/repo/apt: an apt repository (suite "stable", component "main",
#    amd64 and arm64) with a signed InRelease and Release.gpg;
#  - DIST/repo/rpm/<arch>: a dnf/yum repository per architecture, with
#    repodata/repomd.xml.asc;
#  - DIST/orvane-archive-keyring.asc and .gpg: the public key;
#  - DIST/SHA256SUMS (made again, the rpm files having changed) and its
#    detached signature SHA256SUMS.asc.
set -euo pipefail
key=$1
dist=$2
rm -rf "$dist/repo" "$dist/SHA256SUMS.asc" "$dist/orvane-archive-keyring.asc" "$dist/orvane-archive-keyring.gpg"

fpr=
if [ -n "$key" ]; then
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
  gpg --batch --quiet --import "$key"
  fpr=$(gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr:/ { print $10; exit }')
  if [ -z "$fpr" ]; then
    echo "release: $key holds no secret key" >&2
    exit 1
  fi
  gpg --batch --armor --export "$fpr" > "$dist/orvane-archive-keyring.asc"
  gpg --batch --export "$fpr" > "$dist/orvane-archive-keyring.gpg"
  for rpm in "$dist"/*.rpm; do
    rpmsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fpr" --define "_gpg_path $GNUPGHOME" \
      --addsign "$rpm" >/dev/null 2>&1 || { echo "release: rpmsign failed for $rpm" >&2; exit 1; }
  done
fi

# apt: reprepro lays out pool/ and dists/ and signs the Release files.
apt_repo=$dist/repo/apt
mkdir -p "$apt_repo/conf"
{
  echo "Origin: Zelmora"
  echo "Label: Orvane"
  echo "Suite: stable"
  echo "Codename: stable"
  echo "Architectures: amd64 arm64"
  echo "Components: main"
  echo "Description: The Orvane installer"
  if [ -n "$fpr" ]; then echo "SignWith: $fpr"; fi
} > "$apt_repo/conf/distributions"
for deb in "$dist"/*.deb; do
  reprepro --silent -b "$apt_repo" includedeb stable "$deb"
done
rm -rf "$apt_repo/conf" "$apt_repo/db"

# dnf/yum: one repository per architecture.
for rpm in "$dist"/*.rpm; do
  arch=${rpm%.rpm}
  arch=${arch##*.}
  mkdir -p "$dist/repo/rpm/$arch"
  cp "$rpm" "$dist/repo/rpm/$arch/"
done
for dir in "$dist"/repo/rpm/*/; do
  createrepo_c --quiet "$dir"
  if [ -n "$fpr" ]; then
    gpg --batch --yes --armor --detach-sign --local-user "$fpr" -o "$dir/repodata/repomd.xml.asc" \
      "$dir/repodata/repomd.xml"
  fi
done

(
  cd "$dist"
  shopt -s nullglob
  sha256sum orvane-linux-* orvane-relink-*.tar.gz *.deb *.rpm orvane.cdx.json* > SHA256SUMS
)
if [ -n "$fpr" ]; then
  gpg --batch --yes --armor --detach-sign --local-user "$fpr" -o "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"
  echo "release: signed with $fpr"
else
  echo "release: ORVANE_SIGNING_KEY is not set: nothing is signed, the repositories are unsigned"
fi
