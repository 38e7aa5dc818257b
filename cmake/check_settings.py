#!/usr/bin/env python3
"""Checks the build settings at configure time.

usage: check_settings.py host HOST [NAME]    exit 0, or 1 with the reason on stderr
       check_settings.py key-id KEY [NAME]  prints the key id ("none" for an empty
                                            key), or exits 1 with the reason
NAME is how the reason names the setting (by default its CMake variable).

A host is what goes between "https://" and the path: a host name, an IPv4
address or a bracketed IPv6 address, with an optional port. A key is a
minisign public key: the base64 line of its .pub file, or the base64 of the
whole .pub text.
"""
import base64
import binascii
import ipaddress
import re
import sys

LABEL = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\Z")
EXAMPLES = "for example download.example.com, download.example.com:8443 or 203.0.113.7"


def host_problem(value):
    """Why `value` is no host with an optional port, or None."""
    if value == "":
        return "is empty: give the download server's host name, " + EXAMPLES
    if "://" in value:
        host = value.split("://", 1)[1].split("/", 1)[0]
        return ("starts with a scheme: give the host alone (%s); the program puts https:// "
                "in front itself" % (host or "the host name"))
    if "/" in value or "\\" in value:
        return "holds a path: give the host alone; the program adds the paths itself"
    if any(c.isspace() for c in value):
        return "holds white space"
    for c in "@?#%":
        if c in value:
            return "holds '%s': give the host alone, %s" % (c, EXAMPLES)

    if value.startswith("["):
        end = value.find("]")
        if end < 0:
            return "has '[' without ']'"
        host, rest = value[1:end], value[end + 1:]
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            return "holds [%s], which is no IPv6 address" % host
        if rest and not rest.startswith(":"):
            return "has '%s' after the IPv6 address; only :PORT may follow" % rest
        port = rest[1:] if rest else None
    else:
        if value.count(":") > 1:
            return "holds more than one ':': an IPv6 address goes in brackets, as in [2001:db8::1]:8443"
        host, _, port = value.partition(":")
        if ":" not in value:
            port = None
        problem = name_problem(host)
        if problem:
            return problem

    if port == "":
        return "ends with ':' but names no port"
    if port is not None:
        if not port.isascii() or not port.isdigit() or not 1 <= int(port) <= 65535 or port[0] == "0":
            return "has the port '%s': a port is a number from 1 to 65535" % port
    return None


def name_problem(host):
    if host == "":
        return "has no host name before the port"
    if not host.isascii():
        try:
            ascii_form = host.encode("idna").decode()
        except UnicodeError:
            return "holds letters outside ASCII"
        return "holds letters outside ASCII: give the ASCII form of the name, %s" % ascii_form
    if "_" in host:
        return "holds '_', which no host name may hold"
    if host.endswith("."):
        return "ends with a dot"
    if len(host) > 253:
        return "is %d characters long; a host name has at most 253" % len(host)
    labels = host.split(".")
    if labels[-1].isdigit():
        try:
            ipaddress.IPv4Address(host)
        except ValueError:
            return "is no IPv4 address (four numbers from 0 to 255, no leading zeros) and no host name"
        return None
    for label in labels:
        if not LABEL.match(label):
            if label == "":
                return "has an empty label (two dots in a row, or a dot at the start)"
            if len(label) > 63:
                return "has a label of %d characters; at most 63 fit" % len(label)
            if label.startswith("-") or label.endswith("-"):
                return "has a label that starts or ends with '-'"
            bad = next(c for c in label if not (c.isalnum() or c == "-"))
            return "holds '%s', which no host name may hold" % bad
    return None


def key_id(value):
    """(id, None) or (None, reason). minisign's key id: the 8 key-number
    bytes read as a little-endian number, in upper-case hex without padding,
    as minisign writes it in the .pub file's comment."""
    value = value.strip()
    if value == "":
        return "none", None
    try:
        raw = base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        return None, "is not base64: give the second line of the minisign .pub file (it starts with RW)"
    if raw.startswith(b"untrusted comment:"):
        lines = raw.decode("utf-8", "replace").splitlines()
        if len(lines) < 2:
            return None, "holds a .pub text without a key line"
        try:
            raw = base64.b64decode(lines[1].strip(), validate=True)
        except (binascii.Error, ValueError):
            return None, "holds a .pub text whose second line is not base64"
    if len(raw) != 42:
        return None, "decodes to %d bytes; a minisign public key has 42" % len(raw)
    if raw[:2] != b"Ed":
        return None, "does not start with the Ed25519 tag \"Ed\": not a minisign public key"
    return "%X" % int.from_bytes(raw[2:10], "little"), None


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in ("host", "key-id"):
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "host":
        problem = host_problem(argv[2])
        if problem:
            name = argv[3] if len(argv) > 3 else "NIMBRA_DOWNLOAD_HOST"
            sys.stderr.write('%s "%s" %s.\n' % (name, argv[2], problem))
            return 1
        return 0
    ident, problem = key_id(argv[2])
    if problem:
        name = argv[3] if len(argv) > 3 else "NIMBRA_INSTALLER_PUBLIC_KEY"
        sys.stderr.write("%s %s.\n" % (name, problem))
        return 1
    sys.stdout.write(ident + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
