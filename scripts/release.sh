#!/usr/bin/env bash
# Builds the release: fully static executables for x86_64 and aarch64, their
# .deb and .rpm packages, a CycloneDX bill of materials (orvane.cdx.json),
# the licence texts of everything bundled (licenses/), the version (VERSION),
# apt and dnf repositories (repo/) and SHA256SUMS, signed with the key file
# ORVANE_SIGNING_KEY names (scripts/sign-release.sh). libcurl comes from
# Debian's curl source package (scripts/build-curl.sh, cached by version);
# OpenSSL, nghttp2, c-ares, zlib and yaml-cpp from Debian's static libraries.
# Two runs from the same commit give the same bytes. The version comes from
# git (scripts/version.sh; ORVANE_VERSION overrides); ORVANE_RELEASE_ARCHES
# picks the architectures (default: "x86_64 aarch64").
#
# What the release says must be what it is:
#  - every step's failure ends the release, showing the end of its log;
#  - everything is made in a fresh staging directory that replaces dist/ only
#    once the whole release is made: nothing of an earlier run is kept, and
#    only this run's files are checksummed and signed;
#  - what a binary bundles is read from its own link (scripts/components.py):
#    a first link gives the link map and the compiler's dependency records,
#    from which the bill of materials, the package note, the licence texts,
#    Static-Built-Using and the rpm's bundled() provides are all made; the
#    final link carries that note, and must pull in the same components;
#  - ORVANE_RELEASE_SIGNED=1 makes the signature required: without
#    ORVANE_SIGNING_KEY the release fails. A key must match the fingerprint
#    pinned in packaging/release-key.fpr (ORVANE_RELEASE_KEY_PIN names
#    another pin for tests, never with ORVANE_RELEASE_SIGNED=1) and be
#    readable by its owner only,
#    and a tree with changes not committed is not signed. Only the signing
#    step sees the key's path;
#  - a signed release is the commit its version names: ORVANE_VERSION must
#    be the version git gives, ORVANE_PACKAGE_CONFIG and
#    ORVANE_PACKAGE_TEMPLATE are refused, and the tree is checked again
#    (unchanged, same HEAD) just before signing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}
arches=${ORVANE_RELEASE_ARCHES:-x86_64 aarch64}
signing_key=${ORVANE_SIGNING_KEY:-}
unset ORVANE_SIGNING_KEY
signed=${ORVANE_RELEASE_SIGNED:-0}

fail() {
  echo "release: $*" >&2
  exit 1
}
# step LOG COMMAND...: runs COMMAND with its output in LOG; if it fails, the
# release ends with the end of LOG.
step() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "release: failed: $*" >&2
    tail -n 40 "$log" | sed 's/^/  | /' >&2
    fail "stopped; the whole log is $log"
  fi
}

# Before anything is built: the version, and whether this release can be signed.
version=$(bash scripts/version.sh) || fail "no valid version"
package_version=${version:-0.0.0}
if [ "$signed" = 1 ] && [ -n "${ORVANE_RELEASE_KEY_PIN:-}" ]; then
  fail "a release for publication is signed with the key pinned in packaging/release-key.fpr, not ORVANE_RELEASE_KEY_PIN's"
fi
if [ -n "$signing_key" ]; then
  bash scripts/sign-release.sh --check "$signing_key" || fail "refusing to sign with $signing_key"
  if bash scripts/version.sh --dirty; then
    fail "the tree has changes not committed (git status): a signed release is built from a commit"
  fi
  # A signed release is what its version says: that commit, nothing else.
  derived=$(env -u ORVANE_VERSION bash scripts/version.sh) || fail "no valid version"
  if [ -n "${ORVANE_VERSION:-}" ] && [ "$ORVANE_VERSION" != "$derived" ]; then
    fail "ORVANE_VERSION=$ORVANE_VERSION is not this commit's version ($derived): a signed release takes its version from git"
  fi
  for override in ORVANE_PACKAGE_CONFIG ORVANE_PACKAGE_TEMPLATE; do
    if [ -n "${!override:-}" ]; then
      fail "$override names a file from outside the commit: a signed release packages the commit's own"
    fi
  done
  head=$(git rev-parse -q --verify HEAD 2>/dev/null || true)
elif [ "$signed" = 1 ]; then
  fail "ORVANE_RELEASE_SIGNED=1 but ORVANE_SIGNING_KEY names no key: a release for publication must be signed"
else
  echo "release: unsigned development release (ORVANE_SIGNING_KEY is not set)"
fi
echo "release: version ${version:-(none: not in git)}"

bash scripts/install-deps.sh
bash scripts/install-release-deps.sh
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
stage=$root/build-release-dist
rm -rf "$stage"
mkdir -p "$stage"
logs=$stage.logs
rm -rf "$logs"
mkdir -p "$logs"
made=()  # the files of this release that SHA256SUMS lists
bom_inputs=()
component_lists=()

# The note the binary carries: its name, version, architecture and components.
note_of() {
  readelf -n "$1" | sed -n 's/^ *Packaging Metadata: //p'
}

for arch in $arches; do
  prefix=$(bash scripts/build-curl.sh "$arch" 2>"$logs/curl-$arch.log") ||
    { tail -n 40 "$logs/curl-$arch.log" | sed 's/^/  | /' >&2; fail "building libcurl for $arch failed"; }
  build=build-release-$arch
  mkdir -p "$build"
  note=$build/package-note.json
  args=(-G Ninja -DORVANE_STATIC=ON -DORVANE_CURL_PREFIX="$prefix" -DORVANE_BUILD_TESTS=OFF
        -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=ON -DORVANE_VERSION="$version"
        -DORVANE_PACKAGE_NOTE_FILE="$root/$note"
        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=. -ffile-prefix-map=$prefix=curl -ffunction-sections -fdata-sections")
  strip=strip
  if [ "$arch" = aarch64 ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
           -DORVANE_YAML_CPP_ARCHIVE="$cache/arm64-yaml-cpp/usr/lib/aarch64-linux-gnu/libyaml-cpp.a")
    strip=aarch64-linux-gnu-strip
  fi
  # The first link, its note naming no component: what the linker pulled in
  # and what the compiler read say what the binary bundles.
  python3 scripts/release_meta.py note "$arch" "$package_version" /dev/null > "$note"
  step "$logs/configure-$arch.log" cmake -S . -B "$build" "${args[@]}"
  rm -f "$build/orvane" "$build/orvane.map"
  step "$logs/build-$arch.log" cmake --build "$build"
  step "$logs/components-$arch.log" python3 scripts/components.py "$build" "$prefix"
  cp "$logs/components-$arch.log" "$build/components.tsv"
  echo "release: $arch bundles:"
  cut -f1,3 "$build/components.tsv" | sed 's/^/  /' | tr '\t' ' '
  # The final link, carrying the note.
  python3 scripts/release_meta.py note "$arch" "$package_version" "$build/components.tsv" > "$note"
  step "$logs/configure-$arch.log" cmake -S . -B "$build" "${args[@]}"
  rm -f "$build/orvane" "$build/orvane.map"
  step "$logs/link-$arch.log" cmake --build "$build"
  step "$logs/components-final-$arch.log" python3 scripts/components.py "$build" "$prefix"
  cmp -s "$logs/components-final-$arch.log" "$build/components.tsv" ||
    fail "the $arch binary's final link pulled in other components than its first: $(diff "$build/components.tsv" "$logs/components-final-$arch.log" | tr '\n' ' ')"
  # glibc warns about every function a static program would need its NSS
  # modules for at run time; the release binary must need none.
  if cat "$logs/build-$arch.log" "$logs/link-$arch.log" | grep -E "statically linked applications requires at runtime"; then
    fail "the $arch binary would need glibc's NSS modules at run time"
  fi
  binary=orvane-linux-$arch
  step "$logs/strip-$arch.log" "$strip" --strip-all --remove-section=.comment -o "$stage/$binary" "$build/orvane"
  [ "$(note_of "$stage/$binary")" = "$(cat "$note")" ] ||
    fail "$binary does not carry this run's note: $(note_of "$stage/$binary")"
  file "$stage/$binary" | grep -q "statically linked" || fail "$binary is not statically linked"
  if readelf -l "$stage/$binary" | grep -q INTERP; then
    fail "$binary has a program interpreter"
  fi
  step "$logs/relink-kit-$arch.log" bash scripts/relink-kit.sh "$arch" "$build" "$prefix" "$stage/orvane-relink-$arch.tar.gz"
  made+=("$binary" "orvane-relink-$arch.tar.gz")
  bom_inputs+=("$arch=$build/components.tsv:$stage/$binary")
  component_lists+=("$build/components.tsv")
done
step "$logs/bom.log" python3 scripts/release_meta.py bom "$package_version" "$stage/orvane.cdx.json" "${bom_inputs[@]}"
step "$logs/licenses.log" python3 scripts/release_meta.py licenses "$stage/licenses" "${component_lists[@]}"
cp LICENSE "$stage/licenses/orvane.LICENSE"
printf '%s\n' "$version" > "$stage/VERSION"  # the binary's Version line
made+=(orvane.cdx.json)

# The packages: .deb and .rpm of each binary, with the bundled orvane.yml and
# agent template unless ORVANE_PACKAGE_CONFIG / ORVANE_PACKAGE_TEMPLATE name
# others. Each must hold the binary linked above, byte for byte.
for arch in $arches; do
  for format in DEB RPM; do
    build=build-package-$format-$arch
    rm -rf "$build"
    log=$logs/package-$format-$arch.log
    step "$log" cmake -S packaging -B "$build" -DORVANE_BINARY="$stage/orvane-linux-$arch" -DORVANE_ARCH="$arch" \
      -DORVANE_PACKAGE_FORMAT="$format" -DORVANE_PACKAGE_VERSION="$package_version" \
      -DORVANE_COMPONENTS="$root/build-release-$arch/components.tsv" -DORVANE_LICENSES="$stage/licenses" \
      -DORVANE_BOM="$stage/orvane.cdx.json" \
      -DORVANE_CONFIG="${ORVANE_PACKAGE_CONFIG:-$root/packaging/orvane.yml}" \
      -DORVANE_TEMPLATE="${ORVANE_PACKAGE_TEMPLATE:-$root/packaging/agent.conf}"
    (cd "$build" && step "$log.cpack" cpack)
    packed=$(ls "$root/$build"/out/*."${format,,}")
    rm -rf "$build/tree"
    mkdir -p "$build/tree"
    if [ "$format" = DEB ]; then
      # The libraries linked in, by Debian source package and version.
      step "$log.unpack" dpkg-deb -R "$packed" "$build/tree"
      sed -i '/^$/d' "$build/tree/DEBIAN/control"
      printf 'Static-Built-Using: %s\n' "$(cat "$build/static-built-using")" >> "$build/tree/DEBIAN/control"
      step "$log.repack" dpkg-deb --root-owner-group -Zxz -b "$build/tree" "$packed"
    else
      (cd "$build/tree" && rpm2cpio "$packed" | cpio -idm --quiet)
    fi
    cmp -s "$build/tree/opt/orvane/orvane" "$stage/orvane-linux-$arch" ||
      fail "$(basename "$packed") does not hold the $arch binary this run linked"
    cp "$packed" "$stage/"
    made+=("$(basename "$packed")")
  done
done

# Signatures, the apt and dnf repositories and SHA256SUMS, of this run's
# files only; the signing key is passed to this step alone.
# The tree may have changed during the build: what was built is signed
# only if it still is the commit checked at the start, unchanged.
if [ -n "$signing_key" ]; then
  if bash scripts/version.sh --dirty; then
    fail "the tree changed during the build (git status): not signing"
  fi
  [ "$(git rev-parse -q --verify HEAD 2>/dev/null || true)" = "$head" ] ||
    fail "HEAD is no longer $head, the commit this release was built from: not signing"
fi
step "$logs/sign.log" bash scripts/sign-release.sh "$signing_key" "$stage" "${made[@]}"
cat "$logs/sign.log"

# The release is made: it replaces dist/ whole.
rm -rf build-release-dist.old
if [ -e dist ]; then mv dist build-release-dist.old; fi
mv "$stage" dist
rm -rf build-release-dist.old
(cd dist && ls -l orvane-linux-* ./*.deb ./*.rpm)
