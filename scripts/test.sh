#!/usr/bin/env bash
# Installs what is missing, builds the development build and the static
# release binaries, and runs every test (unit, and black-box against both
# builds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/release.sh
ORVANE_CMAKE_ARGS="-DORVANE_RELEASE_DIR=$PWD/dist ${ORVANE_CMAKE_ARGS:-}" bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
