#!/usr/bin/env bash
# The installer's main job on its bundled stand-in service: installs and
# builds if needed, then runs a real enrolment in a throwaway sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
exec /usr/bin/python3 scripts/demo.py
