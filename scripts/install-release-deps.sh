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
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update -qq >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libyaml-cpp-dev is not multi-arch (its arm64 package would replace the amd64
# one), so the arm64 static library is unpacked from Debian's package into a
# private directory instead of being installed.
arm64_yaml=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}/arm64-yaml-cpp
if [ ! -f "$arm64_yaml/usr/lib/aarch64-linux-gnu/libyaml-cpp.a" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libyaml-cpp-dev:arm64 >/dev/null)
  mkdir -p "$arm64_yaml"
  dpkg-deb -x "$tmp"/libyaml-cpp-dev_*_arm64.deb "$arm64_yaml"
  rm -rf "$tmp"
fi
