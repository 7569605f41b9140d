#!/usr/bin/env python3
"""What the release says about itself, from the component lists that
scripts/components.py derives from the link (name, Debian source package,
version, licence, licence file; tab-separated):

  release_meta.py note ARCH VERSION COMPONENTS        .note.package JSON line
  release_meta.py built-using COMPONENTS              Static-Built-Using value
  release_meta.py provides COMPONENTS                 rpm Provides value
  release_meta.py bom VERSION OUT ARCH=COMPONENTS:BINARY...
                                                      CycloneDX 1.5 JSON
  release_meta.py rpm-changelog DEBIAN_CHANGELOG      rpm %changelog text
  release_meta.py licenses DIR COMPONENTS...          licence texts into DIR

Everything is derived from its inputs and SOURCE_DATE_EPOCH, so two runs
give the same bytes.
"""
import email.utils
import hashlib
import json
import os
import re
import shutil
import sys
import time
import urllib.parse
import uuid

# Licences that Debian's copyright files name but do not spell out.
COMMON_LICENSES = {
    "Apache-2.0": "/usr/share/common-licenses/Apache-2.0",
    "LGPL-2.1-or-later": "/usr/share/common-licenses/LGPL-2.1",
    "GPL-3.0-or-later WITH GCC-exception-3.1": "/usr/share/common-licenses/GPL-3",
    "GPL-2.0-only WITH Linux-syscall-note": "/usr/share/common-licenses/GPL-2",
}
# SPDX identifiers that components.py's table gives; any other licence (as a
# copyright file spells it) goes into the bill of materials by name.
SPDX_IDS = {"curl", "Apache-2.0", "MIT", "Zlib", "LGPL-2.1-or-later", "BSD-3-Clause"}


def read_components(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip():
                name, source, version, licence, licence_file = line.rstrip("\n").split("\t")
                rows.append({"name": name, "source": source, "version": version, "license": licence,
                             "license_file": licence_file})
    return rows


def purl(c):
    version = urllib.parse.quote(c["version"], safe="")
    return "pkg:deb/debian/%s@%s?arch=source&distro=debian-12" % (c["source"], version)


def note(arch, version, components):
    doc = {"type": "generic", "name": "orvane", "version": version, "architecture": arch,
           "components": [{"name": c["name"], "version": c["version"]} for c in components]}
    return json.dumps(doc, separators=(",", ":"))


def built_using(components):
    seen = []
    for c in components:
        entry = "%s (= %s)" % (c["source"], c["version"])
        if entry not in seen:
            seen.append(entry)
    return ", ".join(seen)


def provides(components):
    return ", ".join("bundled(%s) = %s" % (c["name"], c["version"]) for c in components)


def licence_entry(licence):
    if licence in SPDX_IDS:
        return {"license": {"id": licence}}
    if " WITH " in licence:
        return {"expression": licence}
    return {"license": {"name": licence}}


def bom(version, out, inputs):
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    libraries = {}
    binaries = []
    for entry in inputs:
        arch, rest = entry.split("=", 1)
        comp_path, binary = rest.split(":", 1)
        with open(binary, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        comps = read_components(comp_path)
        for c in comps:
            libraries[purl(c)] = c
        binaries.append((arch, os.path.basename(binary), digest, [purl(c) for c in comps]))
    components = []
    for arch, name, digest, _ in binaries:
        components.append({"type": "application", "bom-ref": name, "name": name, "version": version,
                           "hashes": [{"alg": "SHA-256", "content": digest}],
                           "properties": [{"name": "architecture", "value": arch}]})
    for ref in sorted(libraries):
        c = libraries[ref]
        components.append({"type": "library", "bom-ref": ref, "name": c["name"], "version": c["version"],
                           "purl": ref, "licenses": [licence_entry(c["license"])]})
    doc = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": {"type": "application", "bom-ref": "orvane", "name": "orvane", "version": version,
                          "supplier": {"name": "Zelmora"}},
        },
        "components": components,
        "dependencies": [{"ref": "orvane", "dependsOn": [b[1] for b in binaries]}] +
                        [{"ref": b[1], "dependsOn": b[3]} for b in binaries] +
                        [{"ref": ref, "dependsOn": []} for ref in sorted(libraries)],
    }
    body = json.dumps(doc, indent=2, sort_keys=False)
    doc = {"bomFormat": doc["bomFormat"], "specVersion": doc["specVersion"],
           "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "orvane:" + body),
           **{k: v for k, v in doc.items() if k not in ("bomFormat", "specVersion")}}
    with open(out, "w") as f:
        f.write(json.dumps(doc, indent=2) + "\n")


def rpm_changelog(path):
    """Debian changelog entries, newest first, in rpm's %changelog form."""
    with open(path) as f:
        text = f.read()
    out = []
    for m in re.finditer(r"^\S+ \(([^)]+)\)[^\n]*\n(.*?)^ -- (.+?)  (.+?)$", text, re.M | re.S):
        version, body, who, when = m.groups()
        day = time.strftime("%a %b %d %Y", time.gmtime(email.utils.mktime_tz(email.utils.parsedate_tz(when))))
        out.append("* %s %s - %s" % (day, who, version))
        for line in body.splitlines():
            line = line.strip()
            if line.startswith("* "):
                out.append("- " + line[2:])
            elif line:
                out.append("  " + line)
        out.append("")
    return "\n".join(out)


def licenses(directory, paths):
    """One file per component (its Debian copyright file, which holds or
    names its licence), and the full texts of the licences those name."""
    os.makedirs(directory, exist_ok=True)
    seen = set()
    for path in paths:
        for c in read_components(path):
            if c["name"] in seen:
                continue
            seen.add(c["name"])
            shutil.copyfile(c["license_file"], os.path.join(directory, "%s.copyright" % c["name"]))
            common = COMMON_LICENSES.get(c["license"])
            if common:
                shutil.copyfile(common, os.path.join(directory, os.path.basename(common)))
    # The GCC Runtime Library Exception's text is in libstdc++'s copyright
    # file; GPL-3 is copied above.


def main(argv):
    cmd = argv[1]
    if cmd == "note":
        print(note(argv[2], argv[3], read_components(argv[4])))
    elif cmd == "built-using":
        print(built_using(read_components(argv[2])))
    elif cmd == "provides":
        print(provides(read_components(argv[2])))
    elif cmd == "bom":
        bom(argv[2], argv[3], argv[4:])
    elif cmd == "rpm-changelog":
        sys.stdout.write(rpm_changelog(argv[2]))
    elif cmd == "licenses":
        licenses(argv[2], argv[3:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
