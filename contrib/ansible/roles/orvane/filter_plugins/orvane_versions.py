"""orvane_newest: the package of the newest version among release file names,
in the package manager's own order (dpkg's for .deb, rpm's for .rpm), so that
1.10.0 comes after 1.9.0 and 1.4.2+3.gHASH after 1.4.2."""
import os
import re

DEB = re.compile(r"^orvane_(?P<version>.+)_[^_]+\.deb$")
RPM = re.compile(r"^orvane-(?P<version>.+)-(?P<release>[^-]+)\.[^.]+\.rpm$")


def _is_digit(c):
    return "0" <= c <= "9"


def _is_alpha(c):
    return "a" <= c <= "z" or "A" <= c <= "Z"


def _dpkg_order(c):
    if _is_digit(c):
        return 0
    if _is_alpha(c):
        return ord(c)
    if c == "~":
        return -1
    return ord(c) + 256


def _dpkg_part(a, b):
    """dpkg's verrevcmp: non-digit runs by _dpkg_order, digit runs as numbers."""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not _is_digit(a[i])) or (j < len(b) and not _is_digit(b[j])):
            ac = _dpkg_order(a[i]) if i < len(a) else 0
            bc = _dpkg_order(b[j]) if j < len(b) else 0
            if ac != bc:
                return ac - bc
            i += 1
            j += 1
        while i < len(a) and a[i] == "0":
            i += 1
        while j < len(b) and b[j] == "0":
            j += 1
        first_diff = 0
        while i < len(a) and _is_digit(a[i]) and j < len(b) and _is_digit(b[j]):
            if not first_diff:
                first_diff = ord(a[i]) - ord(b[j])
            i += 1
            j += 1
        if i < len(a) and _is_digit(a[i]):
            return 1
        if j < len(b) and _is_digit(b[j]):
            return -1
        if first_diff:
            return first_diff
    return 0


def dpkg_compare(a, b):
    """<0, 0 or >0 as dpkg --compare-versions orders a and b."""
    def split(v):
        epoch, _, rest = v.rpartition(":") if ":" in v else ("0", "", v)
        upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "")
        return int(epoch or 0), upstream, revision
    ea, ua, ra = split(a)
    eb, ub, rb = split(b)
    if ea != eb:
        return ea - eb
    return _dpkg_part(ua, ub) or _dpkg_part(ra, rb)


def rpm_vercmp(a, b):
    """<0, 0 or >0 as rpm's rpmvercmp orders a and b."""
    if a == b:
        return 0
    i = j = 0
    while i < len(a) or j < len(b):
        while i < len(a) and not (_is_digit(a[i]) or _is_alpha(a[i]) or a[i] in "~^"):
            i += 1
        while j < len(b) and not (_is_digit(b[j]) or _is_alpha(b[j]) or b[j] in "~^"):
            j += 1
        if (i < len(a) and a[i] == "~") or (j < len(b) and b[j] == "~"):
            if i >= len(a) or a[i] != "~":
                return 1
            if j >= len(b) or b[j] != "~":
                return -1
            i += 1
            j += 1
            continue
        if (i < len(a) and a[i] == "^") or (j < len(b) and b[j] == "^"):
            if i >= len(a):
                return -1
            if j >= len(b):
                return 1
            if a[i] != "^":
                return 1
            if b[j] != "^":
                return -1
            i += 1
            j += 1
            continue
        if i >= len(a) or j >= len(b):
            break
        kind = _is_digit if _is_digit(a[i]) else _is_alpha
        si, sj = i, j
        while i < len(a) and kind(a[i]):
            i += 1
        while j < len(b) and kind(b[j]):
            j += 1
        one, two = a[si:i], b[sj:j]
        if not two:
            return 1 if kind is _is_digit else -1
        if kind is _is_digit:
            one, two = one.lstrip("0"), two.lstrip("0")
            if len(one) != len(two):
                return len(one) - len(two)
        if one != two:
            return -1 if one < two else 1
    if i >= len(a) and j >= len(b):
        return 0
    return -1 if i >= len(a) else 1


def _key(path):
    import functools
    name = os.path.basename(path)
    m = DEB.match(name)
    if m:
        return functools.cmp_to_key(dpkg_compare)(m.group("version"))
    m = RPM.match(name)
    if m:
        release = m.group("release")

        def compare(x, y):
            return rpm_vercmp(x[0], y[0]) or rpm_vercmp(x[1], y[1])
        return functools.cmp_to_key(compare)((m.group("version"), release))
    raise ValueError("not an orvane package name: %s" % name)


def orvane_newest(paths):
    """The newest package of `paths` (all .deb or all .rpm), or ""."""
    paths = list(paths)
    if not paths:
        return ""
    return max(paths, key=_key)


class FilterModule:
    def filters(self):
        return {"orvane_newest": orvane_newest}
