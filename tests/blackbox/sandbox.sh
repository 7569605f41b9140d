#!/bin/sh
# Runs inside a private mount and UTS namespace (made by unshare): lays the
# fixture directory over the installer's fixed paths, sets the host name, then
# becomes the given command. Nothing here is visible outside the namespace.
set -eu
fx=$1
shift

if [ -d "$fx/etc" ]; then
  # A whole /etc of the fixture's (trust-store layouts): nothing of the
  # host's /etc shows, so every location the installer looks at is the
  # fixture's.
  mount --bind "$fx/etc" /etc
fi
mount -t tmpfs -o mode=0755 orvane-opt /opt
mkdir -p /opt/orvane
mount --bind "$fx/opt-orvane" /opt/orvane

mount -t tmpfs -o mode=0755 orvane-var /var
mkdir -p /var/ossec /var/lib/dbus /var/tmp
mount --bind "$fx/ossec" /var/ossec
if [ -f "$fx/ossec-etc-readonly" ]; then
  mount --bind /var/ossec/etc /var/ossec/etc
  mount -o remount,bind,ro /var/ossec/etc
fi
if [ -f "$fx/ossec-etc-tmpfs" ]; then
  # A small file system over the configuration directory, filled up: the
  # old configuration is there, and no block is left for a new one.
  mount -t tmpfs -o size=64k orvane-etc /var/ossec/etc
  cp -a "$fx/ossec/etc/." /var/ossec/etc/
  dd if=/dev/zero of=/var/ossec/etc/filler bs=4096 count=64 2>/dev/null || true
  ls -A /var/ossec/etc > "$fx/etc-before.txt"
fi
# -e, not -f: a fault case makes a machine id a FIFO or a link to a device.
if [ -e "$fx/dbus-machine-id" ]; then
  : > /var/lib/dbus/machine-id
  mount --bind "$fx/dbus-machine-id" /var/lib/dbus/machine-id
fi
if [ -e "$fx/etc-machine-id" ]; then
  mount --bind "$fx/etc-machine-id" /etc/machine-id
fi
# /etc/os-release is usually a link to /usr/lib/os-release: both show this.
mount --bind "$fx/os-release" /etc/os-release
if [ -f "$fx/hosts" ]; then
  mount --bind "$fx/hosts" /etc/hosts
fi
if [ -f "$fx/ca-certificates.crt" ]; then
  mount --bind "$fx/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
fi
if [ -d "$fx/run-systemd" ]; then
  # systemd's runtime directory (with system/ in it where systemd is the
  # init) and the stand-in systemctl in place of the host's.
  mount --bind "$fx/run-systemd" /run/systemd
  mount --bind "$fx/systemctl" /usr/bin/systemctl
fi
hostname "$(cat "$fx/hostname")"
if [ -f "$fx/no-dac-override" ]; then
  # Root without the right to bypass file modes: a mode-000 file is unreadable.
  exec setpriv --bounding-set=-dac_override,-dac_read_search -- "$@"
fi
# Standard error as a fault: closed, or a device that is always full.
if [ -f "$fx/stderr-closed" ]; then
  exec 2>&-
elif [ -f "$fx/stderr-full" ]; then
  exec 2>/dev/full
fi
if [ -f "$fx/ossec-etc-tmpfs" ]; then
  # The tmpfs goes with the namespace: keep what the run left in it.
  rc=0
  "$@" || rc=$?
  ls -A /var/ossec/etc > "$fx/etc-after.txt"
  cp /var/ossec/etc/ossec.conf "$fx/ossec-conf-after" 2>/dev/null || true
  exit $rc
fi
exec "$@"
