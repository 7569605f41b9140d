#!/usr/bin/env bash
# Installs what the static release build needs, from Debian's archive only:
# the static libraries for amd64 and (multiarch) arm64, the aarch64 cross
# compiler, qemu-user-static, and a deb-src entry so that `apt-get source curl`
# fetches Debian's own patched curl sources. Idempotent and quiet.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
need_update=0

# deb-src next to every deb entry of the system's sources (deb822 files or
# the classic one-line list), added once.
src_list=/etc/apt/sources.list.d/orvane-src.sources
src_oneline=/etc/apt/sources.list.d/orvane-src.list
if [ ! -f "$src_list" ] && [ ! -f "$src_oneline" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "$src_oneline" >/dev/null
  fi
  need_update=1
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi

packages=(
  dpkg-dev file binutils-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-aarch64-linux-gnu
  qemu-user-static
  libssl-dev libnghttp2-dev libc-ares-dev zlib1g-dev libyaml-cpp-dev nlohmann-json3-dev
  libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64 zlib1g-dev:arm64
  libc6-dev:arm64 libstdc++-12-dev:arm64
  rpm rpmlint cpio rpm2cpio lintian mandoc man-db ansible ansible-lint debootstrap cloud-init
  python3-jsonschema git gnupg reprepro createrepo-c dnf
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the CycloneDX schemas the release test validates against; any
# npm will do (a Node.js from elsewhere may already bring one).
command -v npm >/dev/null || missing+=(npm)
# Package lists not refreshed for a day are refreshed, so that a security
# update published since is seen: their age is the time since an update of
# every suite last succeeded, and a suite that cannot be fetched fails the
# update (scripts/apt-lists.sh).
lists=$(dirname "$0")/apt-lists.sh
if [ "$(bash "$lists" age)" -gt 86400 ]; then
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  if ! $SUDO bash "$lists" update >&2; then
    echo "release: apt-get update failed: a suite's package lists may be stale" >&2
    exit 1
  fi
fi
if [ "$(bash "$lists" age)" -gt 86400 ]; then
  echo "release: apt's package lists are older than one day and apt-get update did not refresh them" >&2
  exit 1
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The libraries linked into the release binary: a pending update of any of
# them (a security fix) is installed now, and the release refuses to build
# while one is still pending.
static_libs=(libssl-dev libnghttp2-dev libc-ares-dev zlib1g-dev libyaml-cpp-dev libc6-dev libstdc++-12-dev
             libgcc-12-dev libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64 zlib1g-dev:arm64
             libc6-dev:arm64 libstdc++-12-dev:arm64 libgcc-12-dev:arm64)
pending() {
  local p installed candidate
  for p in "${static_libs[@]}"; do
    installed=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
    candidate=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -n "$installed" ] && [ -n "$candidate" ] && [ "$candidate" != "(none)" ] &&
       dpkg --compare-versions "$candidate" gt "$installed"; then
      echo "$p $installed $candidate"
    fi
  done
}
updates=$(pending)
if [ -n "$updates" ]; then
  echo "Updating: $(echo "$updates" | cut -d' ' -f1 | tr '\n' ' ')" >&2
  $SUDO apt-get install -y -qq --no-install-recommends --only-upgrade $(echo "$updates" | cut -d' ' -f1) >/dev/null
  updates=$(pending)
  if [ -n "$updates" ]; then
    echo "release: updates of linked libraries are pending (package, installed, available):" >&2
    echo "$updates" >&2
    exit 1
  fi
fi

# libyaml-cpp-dev is not multi-arch (its arm64 package would replace the amd64
# one), so the arm64 static library is unpacked from Debian's package (apt
# checks its hash against the signed lists) into a private directory instead
# of being installed. DEBIAN-PACKAGE names the package there (for the bill of
# materials); DIR.sha256 records every file unpacked, and a directory that
# does not match it is unpacked again.
cache=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}
mkdir -p "$cache"
yaml_version=$(apt-cache policy libyaml-cpp-dev:arm64 | sed -n 's/^ *Candidate: //p')
arm64_yaml=$cache/arm64-yaml-cpp-$yaml_version
if ! bash "$(dirname "$0")/cache-manifest.sh" check "$arm64_yaml" "$arm64_yaml.sha256"; then
  tmp=$(mktemp -d)
  chmod 0755 "$tmp"  # apt's download user writes there
  (cd "$tmp" && apt-get download -qq "libyaml-cpp-dev:arm64=$yaml_version" >/dev/null)
  rm -rf "$arm64_yaml" "$arm64_yaml.sha256"
  mkdir -p "$arm64_yaml"
  deb=$(ls "$tmp"/libyaml-cpp-dev_*_arm64.deb)
  dpkg-deb -x "$deb" "$arm64_yaml"
  # Source: "NAME" or "NAME (VERSION)" when a binary-only rebuild differs.
  package=$(dpkg-deb -f "$deb" Package)
  source=$(dpkg-deb -f "$deb" Source)
  source_version=$(printf '%s' "$source" | sed -n 's/.*(\(.*\)).*/\1/p')
  source=${source%% *}
  printf '%s %s %s\n' "$package" "${source:-$package}" "${source_version:-$(dpkg-deb -f "$deb" Version)}" \
    > "$arm64_yaml/DEBIAN-PACKAGE"
  dpkg-deb -f "$deb" Version > "$arm64_yaml/VERSION"  # as earlier releases read it
  rm -rf "$tmp"
  bash "$(dirname "$0")/cache-manifest.sh" write "$arm64_yaml" "$arm64_yaml.sha256"
fi
# The release build links the one this link names.
if [ -d "$cache/arm64-yaml-cpp" ] && [ ! -L "$cache/arm64-yaml-cpp" ]; then rm -rf "$cache/arm64-yaml-cpp"; fi
ln -sfn "arm64-yaml-cpp-$yaml_version" "$cache/arm64-yaml-cpp"
