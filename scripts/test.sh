#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  - the static release binaries (scripts/release.sh), and the development
#    build with the unit tests and the black-box suite against both builds;
#  - clang-format's check and clang-tidy over src/;
#  - a build with the address and undefined-behaviour sanitizers (halting on
#    the first report): the unit tests and the black-box groups but the full
#    runs with their 30-second waits;
#  - every fuzz target for a few seconds on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/release.sh
ORVANE_CMAKE_ARGS="-DORVANE_RELEASE_DIR=$PWD/dist ${ORVANE_CMAKE_ARGS:-}" bash scripts/build.sh
# Formatting and clang-tidy (.clang-tidy), both failing the run.
cmake --build build --target format-check
cmake --build build --target tidy > build/tidy.log 2>&1 || { cat build/tidy.log; exit 1; }
echo "== format and lint: $((SECONDS - started)) s"
(cd build && ctest --output-on-failure -j "$(nproc)" "$@")
echo "== release and development builds: $((SECONDS - started)) s"

cmake -S . -B build-asan -G Ninja -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON >/dev/null
cmake --build build-asan >/dev/null
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd build-asan && ctest --output-on-failure -j "$(nproc)" -E 'blackbox\.setup-success' "$@")
echo "== sanitized build: $((SECONDS - started)) s"

bash scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-5}"
echo "== fuzz targets: $((SECONDS - started)) s"
