#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate for the
# stand-in API (loopback names), plus a second authority the client does not
# trust. Usage: make_certs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$dir"
# Parallel test processes share the directory: one makes, the others wait.
exec 9>"$dir/.lock"
flock 9
# Reuse what is there while it stays valid for another day.
if [ -f server.pem ] && openssl x509 -checkend 86400 -noout -in server.pem >/dev/null 2>&1; then exit 0; fi
subj() { echo "/CN=$1/O=Orvane test"; }
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$(subj 'Orvane Test CA')" \
  -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$(subj 'Untrusted CA')" \
  -keyout other-ca.key -out other-ca.pem -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "$(subj localhost)" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,DNS:api.orvane.test,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
