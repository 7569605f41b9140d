#!/usr/bin/env bash
# The manifest of a cached build: the SHA-256 of every file under a
# directory, recorded when the build made it and checked before each use, so
# that a cached library the build did not make (left half-written, stale, or
# copied in from elsewhere) is refused and rebuilt. It catches accidents, not
# an attacker: whoever can write the cache can write the manifest beside it
# too. The cache must be writable by the user who makes releases alone.
#   cache-manifest.sh write DIR MANIFEST   records DIR's files
#   cache-manifest.sh check DIR MANIFEST   exits 0 only if DIR holds exactly those files, with those hashes
set -euo pipefail
mode=$1 dir=$2 manifest=$3
listing() {  # regular files by hash, symbolic links by target, anything else by type
  (cd "$dir" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum -- &&
     find . ! -type f ! -type d -printf '%y %l %p\n' | LC_ALL=C sort)
}
case "$mode" in
  write)
    listing > "$manifest.tmp"
    mv "$manifest.tmp" "$manifest"
    ;;
  check)
    [ -d "$dir" ] && [ -f "$manifest" ] && [ -s "$manifest" ] || exit 1
    [ "$(listing)" = "$(cat "$manifest")" ]
    ;;
  *) echo "usage: cache-manifest.sh write|check DIR MANIFEST" >&2; exit 2 ;;
esac
