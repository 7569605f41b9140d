#!/usr/bin/env bash
# apt's package lists, as the release relies on them (APT_CONFIG applies):
#   apt-lists.sh age      seconds since `apt-lists.sh update` last succeeded
#                         (never: infinitely old); a suite of apt's sources
#                         without lists also makes them infinitely old
#   apt-lists.sh update   apt-get update, failing if any suite could not be
#                         fetched instead of keeping its old lists
# The age is not that of the Release files: apt gives them the server's
# Last-Modified and leaves an unchanged one ("Hit") as it is, so a stable
# suite's lists look weeks old right after an update. The stamp
# (Dir::State/orvane-lists-updated) is written only once every suite was
# fetched.
set -euo pipefail
state=/var/lib/apt/
eval "$(apt-config shell state Dir::State/d)"
stamp=${state%/}/orvane-lists-updated
case "${1:-}" in
  age)
    lists=/var/lib/apt/lists/
    eval "$(apt-config shell lists Dir::State::lists/d)"
    updated=0
    if [ -f "$stamp" ]; then updated=$(stat -c %Y "$stamp"); fi
    # Every suite of apt's sources, fetched or not (indextargets would list
    # only those whose lists are there): the InRelease that update fetches.
    suites=0
    for name in $(apt-get update --print-uris 2>/dev/null | sed -n "s/^'[^']*\/InRelease' \([^ ]*\) .*/\1/p"); do
      file=${lists%/}/$name
      suites=$((suites + 1))
      if ! [ -f "$file" ] && ! [ -f "${file%InRelease}Release" ]; then updated=0; fi  # never fetched
    done
    if [ "$suites" = 0 ]; then updated=0; fi
    echo $(( $(date +%s) - updated ))
    ;;
  update)
    rm -f "$stamp"
    apt-get update -qq -o APT::Update::Error-Mode=any
    touch "$stamp"
    ;;
  *) echo "usage: apt-lists.sh age|update" >&2; exit 2 ;;
esac
