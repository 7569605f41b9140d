#!/usr/bin/env bash
# Configures and builds orvane and its tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORVANE_WERROR=ON ${ORVANE_CMAKE_ARGS:-} >/dev/null
cmake --build build
