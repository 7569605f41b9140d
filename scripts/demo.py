#!/usr/bin/env python3
"""A complete enrolment, as an administrator runs it, against the bundled
stand-ins: the installation API and log collector on loopback, and Wazuh's
manage_agents and wazuh-control. The installer runs on its real fixed paths
inside a throwaway mount and UTS namespace, so nothing on this host changes.
"""
import base64
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
from harness import TOKEN, Sandbox, StandIn, certs_dir, namespaces_work  # noqa: E402


def section(title):
    print("\n== %s" % title, flush=True)


def main():
    orvane = os.path.join(ROOT, "build", "orvane")
    if not namespaces_work():
        print("This machine cannot make a mount namespace (unshare needs root).", file=sys.stderr)
        return 1
    certs = certs_dir(os.path.join(ROOT, "build"))
    standin = StandIn(certs)
    box = None
    try:
        box = Sandbox(certs, standin, hostname="web-01")
        args = ["-action", "setup-agent", "-token", TOKEN, "-threat-response"]
        section("orvane %s   (token shown here only; the installer never prints it)" % " ".join(args))
        print("   the installer waits 30 seconds between starting and restarting the agent\n", flush=True)
        rc = subprocess.call(box.command(orvane, args), stdin=subprocess.DEVNULL)
        section("exit status: %d" % rc)

        section("requests the installation API received")
        for r in standin.requests():
            print("   %-5s %s  %s" % (r["method"], r["target"], r["body"]))
        stats = standin.stats()
        print("   (%d TLS connection(s); log collector: %d connection(s), %d bytes)"
              % (stats["connections"], stats["collector"]["connections"], stats["collector"]["bytes"]))

        section("agent configuration written to /var/ossec/etc/ossec.conf")
        sys.stdout.write((box.read("ossec/etc/ossec.conf") or b"(none)\n").decode("utf-8", "replace"))

        section("key imported by manage_agents into /var/ossec/etc/client.keys")
        keys = box.read("ossec/etc/client.keys")
        if keys:
            fields = keys.decode().split()
            print("   id %s, name %s, ip %s, key %s...%s" % (fields[0], fields[1], fields[2], fields[3][:6], fields[3][-4:]))
        else:
            print("   (none)")

        section("agent state (control tool runs)")
        for call in box.calls():
            if call["tool"] in ("wazuh-control", "ossec-control"):
                print("   %s %s" % (call["tool"], " ".join(call["argv"])))
        for agent_id, agent in stats["agents"].items():
            print("   API: agent %s status %s, groups %s" % (agent_id, agent["status"], ", ".join(agent["groups"])))
        return rc
    finally:
        if box is not None:
            box.close()
        standin.close()


if __name__ == "__main__":
    sys.exit(main())
