#!/bin/sh
# Enrols this server once: runs the installer unless an earlier run succeeded
# (or failed after registering an agent), and says why it failed otherwise.
#   ORVANE_TOKEN_FILE=/root/orvane-token [ORVANE_SHA256SUMS=path/SHA256SUMS] sh enrol.sh [-threat-response] [-name NAME]
# The token comes from a file (keep it root only), or, with no file named and
# standard input a terminal, from a prompt that does not echo it: never from
# the command line, so never from the shell's history. (ORVANE_TOKEN is still
# read, for scripts that set it from a secret store; never type it.) It is
# taken out of the environment before the installer runs, so it does not
# reach the Wazuh tools and their daemons; on the installer's command line it
# is wiped as soon as the installer has read it.
# With ORVANE_SHA256SUMS (the release's SHA256SUMS, from where you got the
# binary), the binary runs only when SHA256SUMS.asc beside it is a good
# signature by the release key pinned below (checked with gpgv against
# orvane-archive-keyring.gpg beside it, or ORVANE_KEYRING) and the binary's
# checksum is the one listed.
# Exit status: the installer's; 2: no token; 3: not run, the binary or
# SHA256SUMS is not verified.
set -u
# The release key's fingerprint (the project's packaging/release-key.fpr);
# ORVANE_RELEASE_KEY names another, for a release signed with your own key.
release_key=${ORVANE_RELEASE_KEY:-REPLACE_WITH_THE_RELEASE_KEY_FINGERPRINT}
state=/var/lib/orvane
marker=$state/enrolled
record=$state/failed
if [ -e "$marker" ]; then
  echo "orvane: already enrolled ($marker exists); nothing to do"
  exit 0
fi
# Every run registers a new agent: after a failure once the agent existed,
# only the administrator decides to enrol again.
if [ -e "$record" ]; then
  echo "orvane: an earlier enrolment failed after the agent was registered: $(cat "$record")" >&2
  echo "orvane: not enrolled again on its own: remove that agent at the service and $record, then run this again" >&2
  exit 1
fi
if [ -n "${ORVANE_SHA256SUMS:-}" ]; then
  sums=$ORVANE_SHA256SUMS
  keyring=${ORVANE_KEYRING:-$(dirname "$sums")/orvane-archive-keyring.gpg}
  key=$(printf '%s' "$release_key" | tr -d ' ' | tr a-f A-F)
  # Good, and made by the pinned key (VALIDSIG's last field is the signing
  # key's primary fingerprint): the keyring file alone vouches for nothing.
  if ! gpg_status=$(gpgv --status-fd 1 --keyring "$keyring" "$sums.asc" "$sums" 2>/dev/null) ||
     ! printf '%s\n' "$gpg_status" |
       awk -v k="$key" '$1 == "[GNUPG:]" && $2 == "VALIDSIG" && $NF == k { ok = 1 } END { exit !ok }'; then
    echo "orvane: $sums is not signed by the release key $key ($sums.asc); not run" >&2
    exit 3
  fi
  name=orvane-linux-$(uname -m)
  want=$(awk -v f="$name" '$2 == f { print $1 }' "$sums")
  have=$(sha256sum /opt/orvane/orvane | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$have" ]; then
    echo "orvane: /opt/orvane/orvane does not match $name in $sums; not run" >&2
    exit 3
  fi
fi
if [ -n "${ORVANE_TOKEN_FILE:-}" ]; then
  token=$(cat "$ORVANE_TOKEN_FILE") || exit 2
elif [ -n "${ORVANE_TOKEN:-}" ]; then
  token=$ORVANE_TOKEN
elif [ -t 0 ]; then
  trap 'stty echo; exit 130' INT TERM
  printf 'Application token: ' >&2
  stty -echo
  read -r token
  stty echo
  trap - INT TERM
  printf '\n' >&2
else
  echo "orvane: no token: set ORVANE_TOKEN_FILE to a root-only file that holds it, or run this on a terminal" >&2
  exit 2
fi
unset ORVANE_TOKEN ORVANE_TOKEN_FILE
# The installer's standard error is kept (in a directory only root can
# enter) for its fatal line, and shown as it comes.
work=$(mktemp -d) || exit 1
{ { /opt/orvane/orvane -action setup-agent -token "$token" "$@" 2>&1 1>&3 3>&-; echo $? > "$work/status"; } |
  tee "$work/stderr" >&2; } 3>&1
token=
status=$(cat "$work/status")
fatal=$(grep '^\[fatal\] ' "$work/stderr" | tail -n 1)
rm -rf "$work"
case $status in
  0) mkdir -p "$state" && chmod 0700 "$state" && : > "$marker"
     echo "orvane: enrolled"
     exit 0 ;;
  1) echo "orvane: enrolment failed (see the [fatal] line above; run again with -helper for the reason)" >&2 ;;
  2) echo "orvane: the command line was not understood" >&2
     exit 2 ;;
  *) echo "orvane: ended with status $status" >&2 ;;
esac
# A failure before the registration created nothing and may be tried again.
case $fatal in
  "[fatal] Invalid access token provided" | "[fatal] Could not initialise configuration" | \
  "[fatal] Failed to process the OS config" | "[fatal] Unable to connect to the installation API" | \
  "[fatal] Failed to get the Hostname of the machine" | \
  "[fatal] Failed to generate a hardware id for the host machine" | "[fatal] Failed to register the Orvane Agent") ;;
  *) mkdir -p "$state" && chmod 0700 "$state" && (umask 077 && printf '%s\n' "${fatal:-orvane ended with status $status}" > "$record")
     echo "orvane: the agent was registered before the failure; recorded in $record" >&2 ;;
esac
exit "$status"
