#!/bin/sh
# Enrols this server once: runs the installer unless an earlier run succeeded,
# and says why it failed otherwise. The token comes from the environment so
# that it is not in the shell's history. Exit status: the installer's.
#   ORVANE_TOKEN=... [ORVANE_SHA256SUMS=path/SHA256SUMS] sh enrol.sh [-threat-response] [-name NAME]
# Exit status 3: the binary does not match SHA256SUMS (nothing was run).
set -u
marker=/var/lib/orvane/enrolled
if [ -e "$marker" ]; then
  echo "orvane: already enrolled ($marker exists); nothing to do"
  exit 0
fi
# With ORVANE_SHA256SUMS (the release's SHA256SUMS, from where you got the
# binary), the binary runs only when its checksum is the one listed there.
if [ -n "${ORVANE_SHA256SUMS:-}" ]; then
  name=orvane-linux-$(uname -m)
  want=$(awk -v f="$name" '$2 == f { print $1 }' "$ORVANE_SHA256SUMS")
  have=$(sha256sum /opt/orvane/orvane | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$have" ]; then
    echo "orvane: /opt/orvane/orvane does not match $name in $ORVANE_SHA256SUMS; not run" >&2
    exit 3
  fi
fi
/opt/orvane/orvane -action setup-agent -token "${ORVANE_TOKEN:?set ORVANE_TOKEN}" "$@"
status=$?
case $status in
  0) mkdir -p "$(dirname "$marker")" && touch "$marker"
     echo "orvane: enrolled" ;;
  1) echo "orvane: enrolment failed (see the [fatal] line above; run again with -helper for the reason)" >&2 ;;
  2) echo "orvane: the command line was not understood" >&2 ;;
  *) echo "orvane: ended with status $status" >&2 ;;
esac
exit $status
