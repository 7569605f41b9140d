#!/usr/bin/env bash
# Signs a release directory and makes its package repositories:
#   sign-release.sh KEY_FILE DIST FILE...
#   sign-release.sh --check KEY_FILE      the key checks alone
# FILE... are the files of DIST that this release made (names relative to
# DIST): only they are checksummed and put into the repositories, whatever
# else DIST holds. KEY_FILE is an ASCII-armoured OpenPGP secret key without
# passphrase, readable by its owner only, holding one key whose fingerprint
# is the one pinned in packaging/release-key.fpr (ORVANE_RELEASE_KEY_PIN names
# another pin file: the tests' throwaway keys); it is imported into a
# temporary keyring that is removed afterwards. With an empty KEY_FILE nothing
# is signed and the repositories are made unsigned.
#  - the .rpm files get rpm's own signature;
#  - DIST/repo/apt: an apt repository (suite "stable", component "main",
#    amd64 and arm64) with a signed InRelease and Release.gpg, valid for 30
#    days (Valid-Until): a mirror cannot keep hosts on an old release longer,
#    and a published repository must be signed again within that time;
#  - DIST/repo/rpm/<arch>: a dnf/yum repository per architecture, with
#    repodata/repomd.xml.asc;
#  - DIST/orvane-archive-keyring.asc and .gpg: the public key;
#  - DIST/SHA256SUMS (the rpm files having changed) and its detached
#    signature SHA256SUMS.asc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
valid_for=30d

# The key file's owner, mode and fingerprint; prints the fingerprint.
check_key() {
  local key=$1 pin_file pin mode owner home fprs
  pin_file=${ORVANE_RELEASE_KEY_PIN:-$here/../packaging/release-key.fpr}
  if [ ! -f "$key" ]; then
    echo "release: the signing key $key is not a file" >&2
    return 1
  fi
  mode=$(stat -c %a "$key")
  owner=$(stat -c %u "$key")
  if [ "$owner" != "$(id -u)" ] || [ $((8#$mode & 8#077)) -ne 0 ]; then
    echo "release: the signing key $key is readable by others than its owner (mode $mode, owner $owner): chmod 0600 it" >&2
    return 1
  fi
  pin=$(cat "$pin_file" 2>/dev/null || true)
  if ! [[ $pin =~ ^[0-9A-F]{40}$ ]]; then
    echo "release: $pin_file does not hold a key fingerprint (40 hex digits, upper case)" >&2
    return 1
  fi
  home=$(mktemp -d)
  fprs=$(GNUPGHOME=$home gpg --batch --with-colons --show-keys "$key" 2>/dev/null |
         awk -F: '$1 == "sec" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }')
  rm -rf "$home"
  if [ -z "$fprs" ]; then
    echo "release: $key holds no secret key" >&2
    return 1
  fi
  if [ "$fprs" != "$pin" ]; then
    echo "release: the signing key's fingerprint $(echo "$fprs" | tr '\n' ' ')is not the pinned $pin ($pin_file)" >&2
    return 1
  fi
  echo "$pin"
}

if [ "${1:-}" = --check ]; then
  check_key "$2" >/dev/null
  exit
fi
key=$1
dist=$2
shift 2
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  echo "release: sign-release.sh needs the list of files this release made" >&2
  exit 2
fi
for f in "${files[@]}"; do
  [ -f "$dist/$f" ] || { echo "release: $dist/$f is missing" >&2; exit 1; }
done
rm -rf "$dist/repo" "$dist/SHA256SUMS" "$dist/SHA256SUMS.asc" "$dist/orvane-archive-keyring.asc" \
  "$dist/orvane-archive-keyring.gpg"

fpr=
if [ -n "$key" ]; then
  fpr=$(check_key "$key")
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
  gpg --batch --quiet --import "$key"
  gpg --batch --armor --export "$fpr" > "$dist/orvane-archive-keyring.asc"
  gpg --batch --export "$fpr" > "$dist/orvane-archive-keyring.gpg"
  for f in "${files[@]}"; do
    [[ $f == *.rpm ]] || continue
    rpmsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fpr" --define "_gpg_path $GNUPGHOME" \
      --addsign "$dist/$f" >/dev/null 2>&1 || { echo "release: rpmsign failed for $f" >&2; exit 1; }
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
  echo "ValidFor: $valid_for"
  if [ -n "$fpr" ]; then echo "SignWith: $fpr"; fi
} > "$apt_repo/conf/distributions"
for f in "${files[@]}"; do
  [[ $f == *.deb ]] || continue
  reprepro --silent -b "$apt_repo" includedeb stable "$dist/$f"
done
rm -rf "$apt_repo/conf" "$apt_repo/db"

# dnf/yum: one repository per architecture.
for f in "${files[@]}"; do
  [[ $f == *.rpm ]] || continue
  arch=${f%.rpm}
  arch=${arch##*.}
  mkdir -p "$dist/repo/rpm/$arch"
  cp "$dist/$f" "$dist/repo/rpm/$arch/"
done
for dir in "$dist"/repo/rpm/*/; do
  [ -d "$dir" ] || continue
  createrepo_c --quiet "$dir"
  if [ -n "$fpr" ]; then
    gpg --batch --yes --armor --detach-sign --local-user "$fpr" -o "$dir/repodata/repomd.xml.asc" \
      "$dir/repodata/repomd.xml"
  fi
done

(cd "$dist" && sha256sum -- "${files[@]}" > SHA256SUMS)
if [ -n "$fpr" ]; then
  gpg --batch --yes --armor --detach-sign --local-user "$fpr" -o "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"
  echo "release: signed with $fpr"
else
  echo "release: unsigned development release: nothing is signed, the repositories are unsigned"
fi
