"""Debian version strings: their order (as dpkg sorts them) and their parts.

Set-up compares versions it reads from dpkg and apt without asking dpkg each
time, so that its decisions stay plain functions of their inputs.
"""
import functools

__all__ = ["compare", "key", "upstream", "revision"]


def _split(version):
    epoch, _, rest = version.partition(":") if ":" in version else ("0", "", version)
    upstream_part, dash, rev = rest.rpartition("-")
    if not dash:
        upstream_part, rev = rest, ""
    return int(epoch or "0"), upstream_part, rev


def upstream(version):
    """The upstream part: no epoch, no Debian revision ("1:3.0.22-1~deb12u2" -> "3.0.22")."""
    return _split(version)[1]


def revision(version):
    """The Debian revision ("3.0.22-1~deb12u2" -> "1~deb12u2"), "" for a native version."""
    return _split(version)[2]


def _order(c):
    # dpkg's order: '~' before the end of the string, letters before the rest.
    if c == "~":
        return -1
    if "a" <= c.lower() <= "z":
        return ord(c)
    return ord(c) + 256


def _digit(c):
    return "0" <= c <= "9"


def _compare_part(a, b):
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not _digit(a[i])) or (j < len(b) and not _digit(b[j])):
            ac = _order(a[i]) if i < len(a) and not _digit(a[i]) else 0
            bc = _order(b[j]) if j < len(b) and not _digit(b[j]) else 0
            if ac != bc:
                return -1 if ac < bc else 1
            i += 1
            j += 1
        start_i = i
        while i < len(a) and _digit(a[i]):
            i += 1
        start_j = j
        while j < len(b) and _digit(b[j]):
            j += 1
        na = int(a[start_i:i] or "0")
        nb = int(b[start_j:j] or "0")
        if na != nb:
            return -1 if na < nb else 1
    return 0


def compare(a, b):
    """-1, 0 or 1, as `dpkg --compare-versions a lt/eq/gt b` would say."""
    ea, ua, ra = _split(a)
    eb, ub, rb = _split(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


key = functools.cmp_to_key(compare)
