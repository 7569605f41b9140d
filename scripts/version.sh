#!/usr/bin/env bash
# Prints the release version, from git: an annotated tag vX.Y.Z on HEAD gives
# X.Y.Z; N commits after it give X.Y.Z+N.gHASH, which dpkg and rpm both sort
# after X.Y.Z and after every earlier commit (and before X.Y.(Z+1)); with no
# tag the same from 0.0.0, N counting every commit. ORVANE_VERSION overrides.
# Outside git it prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${ORVANE_VERSION:-}" ]; then
  echo "$ORVANE_VERSION"
  exit 0
fi
git rev-parse --git-dir >/dev/null 2>&1 || exit 0
if described=$(git describe --match 'v[0-9]*.[0-9]*.[0-9]*' --long --abbrev=12 2>/dev/null); then
  # vX.Y.Z-N-gHASH
  hash=${described##*-g}
  rest=${described%-g*}
  count=${rest##*-}
  tag=${rest%-*}
  base=${tag#v}
else
  base=0.0.0
  count=$(git rev-list --count HEAD)
  hash=$(git rev-parse --short=12 HEAD)
fi
if [ "$count" = 0 ]; then
  echo "$base"
else
  echo "$base+$count.g$hash"
fi
