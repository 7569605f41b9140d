"""Group "bare-root": the release binary in a root with nothing but the files
it reads."""
import os
import shutil
import subprocess

from harness import TEMPLATE, info_lines

from .common import LINKING, Run, case, check, eq, setup_args, targets


@case("bare-root")
def release_binary_in_a_bare_root(ctx):
    """Only the binary and the files it reads, run with chroot: it resolves
    host names from /etc/hosts with no NSS module, finds the trust store at
    the RHEL path and passes TLS verification."""
    with Run(ctx) as t:
        root = t.box.path("root")
        os.makedirs(root)
        shutil.copy2(ctx.orvane, os.path.join(root, "orvane"))
        with open(os.path.join(ctx.certs, "ca.pem"), "rb") as f:
            ca = f.read()
        files = {
            "etc/hosts": b"127.0.0.1 localhost\n127.0.0.1 api.orvane.test logs.orvane.test\n",
            "etc/resolv.conf": b"nameserver 127.0.0.1\n",
            "etc/os-release": b'NAME="CentOS Linux"\nID="centos"\n',
            "etc/machine-id": b"fedcba9876543210fedcba9876543210\n",
            "etc/pki/tls/certs/ca-bundle.crt": ca,
            "opt/orvane/orvane.yml": ("api_url: https://api.orvane.test:%d/\nlog_url: logs.orvane.test\n"
                                      "log_port: %d\nwazuh_config_path: /var/ossec/etc/ossec.conf\n"
                                      % (t.standin.api_port, t.standin.collector_port)).encode(),
            "opt/orvane/templates/wazuh/agent.conf": TEMPLATE,
            "var/ossec/etc/ossec.conf": b"old\n",
        }
        for rel, data in files.items():
            t.box.write(os.path.join("root", rel), data)
        os.makedirs(os.path.join(root, "var/ossec/bin"))
        r = subprocess.run(["/usr/sbin/chroot", root, "/orvane"] + setup_args("-helper"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120, env={})
        # Everything up to the Wazuh tools, which a bare root does not have.
        eq(r.returncode, 1, "exit status: %r" % (r,))
        check(r.stderr.startswith(info_lines(LINKING)), "stderr: %r" % r.stderr)
        check(r.stderr.endswith(b"[fatal] Failed to link the Orvane Agent to the manager\n"), "stderr: %r" % r.stderr)
        eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents"),
                                           ("GET", "/v1/agents/agt-0001?linking_key=true"),
                                           ("PATCH", "/v1/agents/agt-0001")], "requests")
        eq(t.standin.stats()["collector"]["connections"], 1, "log collector reached by name")
        with open(os.path.join(root, "var/ossec/etc/ossec.conf"), "rb") as f:
            eq(f.read(), TEMPLATE.replace(b"WAZUH_HOST", b"logs.orvane.test")
               .replace(b"WAZUH_PORT", str(t.standin.collector_port).encode()), "configuration written")

