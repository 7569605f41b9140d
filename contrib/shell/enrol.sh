#!/bin/sh
# Enrols this server once: runs the installer unless an earlier run succeeded,
# and says why it failed otherwise. The token comes from the environment so
# that it is not in the shell's history. Exit status: the installer's.
#   ORVANE_TOKEN=... sh enrol.sh [-threat-response] [-name NAME]
set -u
marker=/var/lib/orvane/enrolled
if [ -e "$marker" ]; then
  echo "orvane: already enrolled ($marker exists); nothing to do"
  exit 0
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
