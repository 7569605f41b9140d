#!/usr/bin/env bash
# apt's package lists, as the release relies on them (APT_CONFIG applies):
#   apt-lists.sh age      the age in seconds of the oldest Release file of
#                         the suites apt uses (one never fetched counts as
#                         infinitely old): a fresh main suite must not hide a
#                         stale security one
#   apt-lists.sh update   apt-get update, failing if any suite could not be
#                         fetched instead of keeping its old lists
set -euo pipefail
case "${1:-}" in
  age)
    lists=/var/lib/apt/lists/
    eval "$(apt-config shell lists Dir::State::lists/d)"
    oldest=
    # Every suite of apt's sources, fetched or not (indextargets would list
    # only those whose lists are there): the InRelease that update fetches.
    for name in $(apt-get update --print-uris 2>/dev/null | sed -n "s/^'[^']*\/InRelease' \([^ ]*\) .*/\1/p"); do
      file=${lists%/}/$name
      if [ -f "$file" ]; then t=$(stat -c %Y "$file")
      elif [ -f "${file%InRelease}Release" ]; then t=$(stat -c %Y "${file%InRelease}Release")
      else t=0; fi  # never fetched
      if [ -z "$oldest" ] || [ "$t" -lt "$oldest" ]; then oldest=$t; fi
    done
    echo $(( $(date +%s) - ${oldest:-0} ))
    ;;
  update)
    apt-get update -qq -o APT::Update::Error-Mode=any
    ;;
  *) echo "usage: apt-lists.sh age|update" >&2; exit 2 ;;
esac
