"""Group "trust-store": each distribution's place for the CA bundle, alone in
the sandbox's /etc."""
import os
import subprocess

from .common import Run, case, check, eq, setup_args, targets


def ca_hash(pem_path):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem_path], check=True,
                          stdout=subprocess.PIPE).stdout.decode().strip()


# Each distribution's layout, alone in the sandbox's /etc: (name, files
# holding the stand-in's CA, a hashed directory, environment).
TRUST_LAYOUTS = [
    ("debian", ["ssl/certs/ca-certificates.crt"], None, {}),
    ("rhel", ["pki/tls/certs/ca-bundle.crt"], None, {}),
    ("suse", ["ssl/ca-bundle.pem"], None, {}),
    ("rhel7-extracted", ["pki/ca-trust/extracted/pem/tls-ca-bundle.pem"], None, {}),
    ("alpine", ["ssl/cert.pem"], None, {}),
    ("debian-hashed-directory", [], "ssl/certs", {}),
    ("ssl-cert-file", ["custom/roots.pem"], None, {"SSL_CERT_FILE": "/etc/custom/roots.pem"}),
    ("ssl-cert-dir", [], "custom/hashed", {"SSL_CERT_DIR": "/etc/custom/hashed"}),
    ("none", [], None, {}),
]


def make_etc(box, ca_pem, files, hashed_dir, hosts=b"127.0.0.1 localhost\n"):
    """A minimal /etc for the sandbox: what the installer reads, and the trust
    store only where the layout puts it."""
    with open(ca_pem, "rb") as f:
        ca = f.read()
    box.write("etc/os-release", b'NAME="CentOS Linux"\nID="centos"\n')
    box.write("etc/machine-id", b"fedcba9876543210fedcba9876543210\n")
    box.write("etc/hosts", hosts)
    box.write("etc/resolv.conf", b"nameserver 127.0.0.1\n")
    if os.path.exists("/etc/ld.so.cache"):  # the development build's shared libraries
        with open("/etc/ld.so.cache", "rb") as f:
            box.write("etc/ld.so.cache", f.read())
    for rel in files:
        box.write(os.path.join("etc", rel), ca)
    if hashed_dir:
        box.write(os.path.join("etc", hashed_dir, ca_hash(ca_pem) + ".0"), ca)
    os.remove(box.path("ca-certificates.crt"))


def trust_case(name, files, hashed_dir, env):
    def run_case(ctx):
        with Run(ctx) as t:
            make_etc(t.box, os.path.join(ctx.certs, "ca.pem"), files, hashed_dir)
            # Registration is refused, so the run ends right after a ping that
            # had to pass TLS verification.
            t.standin.script([{"path": "/v1/agents", "status": "402 Payment Required", "times": 0}])
            r = t.run(*setup_args("-helper"), env=env)
            if name == "none":
                eq(r.rc, 1, "exit status\n%r" % r)
                check(r.err.endswith(b"[fatal] Unable to connect to the installation API\n"), "fatal line: %r" % r)
                check(b"no trust store found (looked at /etc/ssl/certs/ca-certificates.crt, "
                      b"/etc/pki/tls/certs/ca-bundle.crt" in r.err, "where it looked: %r" % r)
                eq(t.standin.requests(), [], "nothing sent")
            else:
                check(r.err.endswith(b"[fatal] Failed to register the Orvane Agent\n"), "past the ping: %r" % r)
                eq(targets(t.standin.requests()), [("GET", "/ping"), ("POST", "/v1/agents")], "requests")
    run_case.__name__ = "trust_store_" + name.replace("-", "_")
    return run_case


for _layout in TRUST_LAYOUTS:
    case("trust-store")(trust_case(*_layout))

