#!/usr/bin/env bash
# Prints what the release binary of one architecture bundles, as read from
# the build's real inputs: dpkg's record of the installed static libraries,
# the curl source the libcurl was built from, the arm64 yaml-cpp package
# unpacked in the cache. One line per component, tab-separated:
#   name  Debian source package  Debian version  SPDX licence  licence file
# Usage: components.sh x86_64|aarch64 CURL_PREFIX
set -euo pipefail
arch=$1
prefix=$2
cache=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}
case "$arch" in
  x86_64) deb=amd64 ;;
  aarch64) deb=arm64 ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac

installed() {  # the source version of an installed package
  dpkg-query -W -f='${source:Version}' "$1:$deb"
}
yaml_version() {  # the arm64 one is the package unpacked in the cache
  if [ "$arch" = aarch64 ]; then
    sed 's/+b[0-9]*$//' "$cache/arm64-yaml-cpp/VERSION"  # a binary-only rebuild's suffix
  else
    installed libyaml-cpp-dev
  fi
}

printf '%s\t%s\t%s\t%s\t%s\n' \
  curl curl "$(cat "$prefix/debian-version.txt")" curl "$prefix/COPYING" \
  openssl openssl "$(installed libssl-dev)" Apache-2.0 /usr/share/doc/libssl-dev/copyright \
  nghttp2 nghttp2 "$(installed libnghttp2-dev)" MIT /usr/share/doc/libnghttp2-dev/copyright \
  c-ares c-ares "$(installed libc-ares-dev)" MIT /usr/share/doc/libc-ares-dev/copyright \
  zlib zlib "$(installed zlib1g-dev)" Zlib /usr/share/doc/zlib1g-dev/copyright \
  yaml-cpp yaml-cpp "$(yaml_version)" MIT /usr/share/doc/libyaml-cpp-dev/copyright \
  glibc glibc "$(installed libc6-dev)" LGPL-2.1-or-later /usr/share/doc/libc6-dev/copyright \
  libstdc++ gcc-12 "$(installed libstdc++-12-dev)" "GPL-3.0-or-later WITH GCC-exception-3.1" \
  /usr/share/doc/libstdc++-12-dev/copyright
