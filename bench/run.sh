#!/usr/bin/env bash
# Builds both binaries if needed and prints the enrolment benchmark table.
set -euo pipefail
cd "$(dirname "$0")/.."
ORVANE_RELEASE_ARCHES=x86_64 bash scripts/release.sh >/dev/null
bash scripts/build.sh >/dev/null
exec /usr/bin/python3 bench/enrolment.py --release dist/orvane-linux-x86_64 --dev build/orvane --build-dir build
