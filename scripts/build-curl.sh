#!/usr/bin/env bash
# Builds a static libcurl for the release binary from Debian's own curl source
# package (with Debian's patches), configured for what the installer uses and
# nothing else. Usage: build-curl.sh x86_64|aarch64 — prints the install
# prefix; build-curl.sh ARCH --source prints the source directory only
# (fetching it if need be, building nothing). The result is cached by source
# version, architecture and this script's contents, so a second run takes a
# moment.
set -euo pipefail
arch=$1
cache=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}
mkdir -p "$cache/src"

case "$arch" in
  x86_64) triplet=x86_64-linux-gnu; cc=gcc ;;
  aarch64) triplet=aarch64-linux-gnu; cc=aarch64-linux-gnu-gcc ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac

# Debian's curl source at the version apt offers now (deb-src is set up by
# install-release-deps.sh), kept per version: after a security update of
# curl the next build fetches and builds the new source.
version=$(apt-get source --print-uris curl 2>/dev/null | sed -n "s/^'[^']*' curl_\(.*\)\.dsc .*/\1/p" | head -n 1)
if [ -z "$version" ]; then
  echo "build-curl: apt offers no curl source (is deb-src set up and apt-get update done?)" >&2
  exit 1
fi
# apt-get source unpacks into a directory of its own inside the cache, which
# takes the version's place only once it succeeded and carries the mark
# "complete": an interrupted unpack or patch leaves no tree that is used.
srcroot="$cache/src/$version"
source_dir() {  # the complete curl source tree under $1, or nothing
  local dir
  [ -f "$1/complete" ] || return 0
  dir=$(find "$1" -maxdepth 1 -type d -name 'curl-*' | sort | tail -n 1)
  if [ -n "$dir" ] && [ "$(cd "$dir" && dpkg-parsechangelog -S Version)" = "$version" ]; then
    echo "$dir"
  fi
}
srcdir=$(source_dir "$srcroot")
if [ -z "$srcdir" ]; then
  rm -rf "$srcroot"
  fetch=$(mktemp -d "$cache/src/.fetch-$version.XXXXXX")
  trap 'rm -rf "$fetch"' EXIT
  if (cd "$fetch" && apt-get source -qq curl="$version" >/dev/null 2>&1); then
    touch "$fetch/complete"
    # Another run may have put the version in place first: its tree is as good.
    mv -T "$fetch" "$srcroot" 2>/dev/null || true
  fi
  rm -rf "$fetch"
  trap - EXIT
  srcdir=$(source_dir "$srcroot")
fi
if [ -z "$srcdir" ]; then
  echo "build-curl: could not fetch the curl source $version" >&2
  exit 1
fi
if [ "${2:-}" = --source ]; then
  echo "$srcdir"
  exit 0
fi

# HTTP and HTTPS over OpenSSL, HTTP/2, gzip, proxies, the c-ares resolver;
# every other protocol, authentication scheme and file lookup off.
configure_args=(
  --host="$triplet" --disable-shared --enable-static --with-pic=no
  --with-openssl --with-nghttp2 --with-zlib --enable-ares
  --enable-http --enable-proxy --enable-ipv6
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-kerberos-auth --disable-negotiate-auth
  --disable-cookies --disable-netrc --disable-alt-svc --disable-hsts --disable-doh --disable-mime
  --disable-manual --disable-libcurl-option --disable-progress-meter --disable-unix-sockets
  --disable-openssl-auto-load-config --disable-threaded-resolver
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --without-libpsl --without-libidn2 --without-brotli --without-zstd --without-gssapi
  --without-libssh2 --without-libssh --without-librtmp --without-ngtcp2 --without-nghttp3
  --without-quiche --without-msh3 --without-hyper --without-libgsasl
)
key=$( (echo "$version $arch ${configure_args[*]}"; cat "$0") | sha256sum | cut -c1-16)
prefix="$cache/curl-$arch-$key"
manifest=$prefix.sha256
here=$(dirname "$0")
if bash "$here/cache-manifest.sh" check "$prefix" "$manifest"; then
  [ "${2:-}" = --check ] || echo "$prefix"
  exit 0
fi
if [ "${2:-}" = --check ]; then
  exit 1
fi
if [ -e "$prefix" ]; then
  echo "build-curl: $prefix does not match $manifest: building it again" >&2
fi
rm -rf "$prefix" "$manifest"

build=$(mktemp -d "$cache/build-curl-$arch.XXXXXX")
trap 'rm -rf "$build"' EXIT
cp -a "$srcdir/." "$build/"
(
  cd "$build"
  export CC=$cc PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig
  export CFLAGS="-O2 -ffile-prefix-map=$build=curl -fdebug-prefix-map=$build=curl"
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -S Timestamp)}
  ./configure --prefix="$prefix" "${configure_args[@]}" >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; exit 1; }
  grep -E '^ *(Protocols|Features|SSL|resolver|HTTP2):' configure.log >&2 || true
  make -j"$(nproc)" -C lib >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
  make -C lib install >/dev/null
  make -C include install >/dev/null
  install -D -m 0644 libcurl.pc "$prefix/lib/pkgconfig/libcurl.pc"
  printf '%s\n' "./configure ${configure_args[*]}" >"$prefix/configure-line.txt"
  echo "$version" >"$prefix/debian-version.txt"
  install -m 0644 COPYING "$prefix/COPYING"
) >&2
bash "$here/cache-manifest.sh" write "$prefix" "$manifest"
echo "$prefix"
