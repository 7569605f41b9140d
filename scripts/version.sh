#!/usr/bin/env bash
# Prints the release version, from git: an annotated tag vX.Y.Z on HEAD gives
# X.Y.Z; N commits after it give X.Y.Z+N.gHASH, which dpkg and rpm both sort
# after X.Y.Z and after every earlier commit (and before X.Y.(Z+1)); with no
# tag the same from 0.0.0, N counting every commit. A tree with changes not
# committed (untracked files included, ignored ones not) adds ".dirty"
# (X.Y.Z+N.gHASH.dirty, on a tag X.Y.Z+0.gHASH.dirty), which both sort just
# after the clean commit. ORVANE_VERSION overrides, and must have the same
# form: X.Y.Z, optionally followed by + and letters, digits and dots.
# Outside git it prints nothing.
#   version.sh --dirty   exits 0 when the tree has changes not committed
set -euo pipefail
cd "$(dirname "$0")/.."

dirty() {
  git update-index -q --refresh >/dev/null 2>&1 || true
  [ -n "$(git status --porcelain --untracked-files=normal 2>/dev/null)" ]
}
if [ "${1:-}" = --dirty ]; then
  git rev-parse --git-dir >/dev/null 2>&1 && dirty
  exit
fi
if [ -n "${ORVANE_VERSION:-}" ]; then
  if ! [[ $ORVANE_VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+(\+[0-9A-Za-z.]*[0-9A-Za-z])?$ ]]; then
    echo "version: ORVANE_VERSION=$ORVANE_VERSION is not X.Y.Z or X.Y.Z+LABEL (letters, digits, dots)" >&2
    exit 1
  fi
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
if dirty; then
  echo "$base+$count.g$hash.dirty"
elif [ "$count" = 0 ]; then
  echo "$base"
else
  echo "$base+$count.g$hash"
fi
