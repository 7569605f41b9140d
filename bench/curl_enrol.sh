#!/usr/bin/env bash
# The five installation API requests of an enrolment made with one curl
# process each, for comparison with the installer: the same trust store, the
# same headers and bodies. Usage: curl_enrol.sh API_URL CA_FILE
set -euo pipefail
api=$1
ca=$2
common=(-sS --fail-with-body --cacert "$ca" --max-time 60 -H "X-Consumer-Custom-Id: 1-1")
read_h=(-H "X-Consumer-Groups: orvane.read")
write_h=(-H "X-Consumer-Groups: orvane.write")
json=(-H "Content-Type: application/json")

curl "${common[@]}" "${read_h[@]}" -o /dev/null "${api}ping"
reply=$(curl "${common[@]}" "${write_h[@]}" "${json[@]}" -X POST \
  --data '{"hardware_id":"0123456789abcdef0123456789abcdef","threat_response":false,"friendly_name":"web-01","hosting_type":"External","os":"Linux","sid":0}' \
  "${api}v1/agents")
id=$(printf '%s' "$reply" | sed -n 's/.*"id": *"\([^"]*\)".*/\1/p')
curl "${common[@]}" "${read_h[@]}" "${json[@]}" -o /dev/null "${api}v1/agents/${id}?linking_key=true"
curl "${common[@]}" "${write_h[@]}" "${json[@]}" -X POST --data '{"groups":["default","RHEL-CentOS"]}' \
  -o /dev/null "${api}v1/agents/${id}/groups"
curl "${common[@]}" "${write_h[@]}" "${json[@]}" -X PATCH --data '{"status":"Completed"}' \
  -o /dev/null "${api}v1/agents/${id}"
