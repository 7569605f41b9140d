#!/usr/bin/env bash
# Builds the release: fully static executables for x86_64 and aarch64 in
# dist/, their .deb and .rpm packages, a CycloneDX bill of materials
# (orvane.cdx.json), the licence texts of everything bundled (licenses/),
# the version (VERSION), apt and dnf repositories (repo/) and SHA256SUMS,
# signed when ORVANE_SIGNING_KEY names a key (scripts/sign-release.sh). libcurl comes from Debian's curl
# source package (scripts/build-curl.sh, cached by version); OpenSSL,
# nghttp2, c-ares, zlib and yaml-cpp from Debian's static libraries. Two
# runs from the same commit give the same bytes. The version comes from git
# (scripts/version.sh; ORVANE_VERSION overrides); ORVANE_RELEASE_ARCHES picks
# the architectures (default: "x86_64 aarch64").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/install-release-deps.sh
cache=${ORVANE_RELEASE_CACHE:-$HOME/.cache/orvane-release}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
mkdir -p dist
version=$(bash scripts/version.sh)
package_version=${version:-0.0.0}
echo "release: version ${version:-(none: not in git)}"
rm -rf dist/licenses dist/orvane.cdx.json dist/orvane-relink-*.tar.gz
bom_inputs=()
component_lists=()

for arch in ${ORVANE_RELEASE_ARCHES:-x86_64 aarch64}; do
  prefix=$(bash scripts/build-curl.sh "$arch")
  build=build-release-$arch
  mkdir -p "$build"
  # What this binary bundles, at the versions this build really uses.
  bash scripts/components.sh "$arch" "$prefix" > "$build/components.tsv"
  echo "release: $arch bundles:"
  cut -f1,3 "$build/components.tsv" | sed 's/^/  /' | tr '\t' ' '
  python3 scripts/release_meta.py note "$arch" "$package_version" "$build/components.tsv" > "$build/package-note.json"
  args=(-G Ninja -DORVANE_STATIC=ON -DORVANE_CURL_PREFIX="$prefix" -DORVANE_BUILD_TESTS=OFF
        -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=ON -DORVANE_VERSION="$version"
        -DORVANE_PACKAGE_NOTE_FILE="$root/$build/package-note.json"
        "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=. -ffile-prefix-map=$prefix=curl -ffunction-sections -fdata-sections")
  strip=strip
  if [ "$arch" = aarch64 ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
           -DORVANE_YAML_CPP_ARCHIVE="$cache/arm64-yaml-cpp/usr/lib/aarch64-linux-gnu/libyaml-cpp.a")
    strip=aarch64-linux-gnu-strip
  fi
  cmake -S . -B "$build" "${args[@]}" >/dev/null
  # glibc warns about every function a static program would need its NSS
  # modules for at run time; the release binary must need none.
  cmake --build "$build" 2>&1 | tee "$build/link.log" | grep -v '^\[' || true
  if grep -E "statically linked applications requires at runtime" "$build/link.log"; then
    echo "release: the $arch binary would need glibc's NSS modules at run time" >&2
    exit 1
  fi
  "$strip" --strip-all --remove-section=.comment -o "dist/orvane-linux-$arch" "$build/orvane"
  file "dist/orvane-linux-$arch" | grep -q "statically linked" ||
    { echo "release: dist/orvane-linux-$arch is not statically linked" >&2; exit 1; }
  if readelf -l "dist/orvane-linux-$arch" | grep -q INTERP; then
    echo "release: dist/orvane-linux-$arch has a program interpreter" >&2
    exit 1
  fi
  bash scripts/relink-kit.sh "$arch" "$build" "$prefix" "dist/orvane-relink-$arch.tar.gz"
  bom_inputs+=("$arch=$build/components.tsv:dist/orvane-linux-$arch")
  component_lists+=("$build/components.tsv")
done
python3 scripts/release_meta.py bom "$package_version" dist/orvane.cdx.json "${bom_inputs[@]}"
python3 scripts/release_meta.py licenses dist/licenses "${component_lists[@]}"
cp LICENSE dist/licenses/orvane.LICENSE
printf '%s\n' "$version" > dist/VERSION  # the binary's Version line

# The packages: .deb and .rpm of each binary, with the bundled orvane.yml and
# agent template unless ORVANE_PACKAGE_CONFIG / ORVANE_PACKAGE_TEMPLATE name
# others.
rm -f dist/*.deb dist/*.rpm
for arch in ${ORVANE_RELEASE_ARCHES:-x86_64 aarch64}; do
  for format in DEB RPM; do
    build=build-package-$format-$arch
    rm -rf "$build"
    cmake -S packaging -B "$build" -DORVANE_BINARY="$root/dist/orvane-linux-$arch" -DORVANE_ARCH="$arch" \
      -DORVANE_PACKAGE_FORMAT="$format" -DORVANE_PACKAGE_VERSION="$package_version" \
      -DORVANE_COMPONENTS="$root/build-release-$arch/components.tsv" -DORVANE_LICENSES="$root/dist/licenses" \
      -DORVANE_BOM="$root/dist/orvane.cdx.json" \
      -DORVANE_CONFIG="${ORVANE_PACKAGE_CONFIG:-$root/packaging/orvane.yml}" \
      -DORVANE_TEMPLATE="${ORVANE_PACKAGE_TEMPLATE:-$root/packaging/agent.conf}" >/dev/null
    (cd "$build" && cpack >/dev/null)
    if [ "$format" = DEB ]; then
      # The libraries linked in, by Debian source package and version.
      deb=$(ls "$build"/out/*.deb)
      rm -rf "$build/deb-tree"
      dpkg-deb -R "$deb" "$build/deb-tree"
      sed -i '/^$/d' "$build/deb-tree/DEBIAN/control"
      printf 'Static-Built-Using: %s\n' "$(cat "$build/static-built-using")" >> "$build/deb-tree/DEBIAN/control"
      dpkg-deb --root-owner-group -Zxz -b "$build/deb-tree" "$deb" >/dev/null
    fi
    cp "$build"/out/* dist/
  done
done
# Signatures (with ORVANE_SIGNING_KEY: an ASCII-armoured OpenPGP secret key
# file without passphrase), the apt and dnf repositories, SHA256SUMS.
bash scripts/sign-release.sh "${ORVANE_SIGNING_KEY:-}" dist
ls -l dist/orvane-linux-* dist/*.deb dist/*.rpm
