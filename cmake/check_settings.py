#!/usr/bin/env python3
"""Checks the build settings at configure time.

usage: check_settings.py host HOST [NAME]    exit 0, or 1 with the reason on stderr
       check_settings.py key-id KEY [NAME]  prints the key id ("none" for an empty
                                            key), or exits 1 with the reason
NAME is how the reason names the setting (by default its CMake variable).

A host is what goes between "https://" and the path: a host name, an IPv4
address or a bracketed IPv6 address, with an optional port. A key is a
minisign public key as the program reads it: the base64 line of its .pub file,
or the base64 of the whole .pub text, on one line.
"""
import ipaddress
import os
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


# The program reads its key with parse_minisign_key (src/installer/signature.cpp)
# on every run; a key it refuses makes that build refuse every installer of
# every user. So configure reads the key the same way, step by step on the same
# bytes, and gives the program's own reason. tests/unit/public_keys.tsv holds
# the cases that the C++ unit test and test_configure.py both run.
UNTRUSTED_PREFIX = b"untrusted comment: "
KEY_BYTES = 2 + 8 + 32  # "Ed", key id, Ed25519 public key
BASE64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
FIX = "give the second line of the minisign .pub file (it starts with RW)"


def trim(text):
    return text.strip(b" \t\r\n")  # only these four, as the program trims


def split_lines(text):
    """Lines split at LF, each with one CR before its LF removed."""
    lines = text.split(b"\n")
    return [line[:-1] if i + 1 < len(lines) and line.endswith(b"\r") else line for i, line in enumerate(lines)]


def decode_base64(text):
    """(bytes, None) or (None, reason): standard alphabet, padded, no white
    space, unused bits zero."""
    if len(text) % 4:
        return None, "invalid base64 (length %d is not a multiple of 4)" % len(text)
    padding = 0
    while padding < 2 and padding < len(text) and text[len(text) - 1 - padding] == ord("="):
        padding += 1
    out = bytearray()
    bits = held = 0
    for i in range(len(text) - padding):
        value = BASE64.find(text[i:i + 1])
        if value < 0:
            byte = text[i]
            shown = "'%c'" % byte if 0x20 < byte < 0x7F else "0x%02X" % byte
            return None, "invalid base64 (%s at offset %d)" % (shown, i)
        bits = (bits << 6 | value) & 0xFFFFFFFF
        held += 6
        if held >= 8:
            held -= 8
            out.append(bits >> held & 0xFF)
    if bits & ((1 << held) - 1):
        return None, "invalid base64 (non-zero padding bits)"
    return bytes(out), None


def key_from_bytes(raw):
    if len(raw) != KEY_BYTES:
        return None, "it holds %d bytes, expected %d" % (len(raw), KEY_BYTES)
    if not raw.startswith(b"Ed"):
        return None, "unknown signature algorithm"
    return raw, None


def key_from_file_text(text):
    lines = split_lines(trim(text))
    if len(lines) != 2:
        return None, "expected 2 lines, found %d" % len(lines)
    if not lines[0].startswith(UNTRUSTED_PREFIX):
        return None, 'first line does not start with "%s"' % UNTRUSTED_PREFIX.decode()
    raw, why = decode_base64(lines[1])
    if why:
        return None, why
    return key_from_bytes(raw)


def parse_minisign_key(text):
    """(key id, None) or (None, the program's reason) for the bytes `text`:
    the .pub file's key line, its text, or that text base64-encoded. The id
    is minisign's: the 8 key-number bytes read as a little-endian number, in
    upper-case hex without leading zeros."""
    text = trim(text)
    if text.startswith(b"untrusted comment:"):
        raw, why = key_from_file_text(text)
    else:
        raw, why = decode_base64(text)
        if not why:
            raw, why = key_from_file_text(raw) if raw.startswith(b"untrusted comment:") else key_from_bytes(raw)
    if why:
        return None, "not a minisign public key: " + why
    return "%X" % int.from_bytes(raw[2:10], "little"), None


def key_id(value):
    """(id, None) or (None, reason) for the bytes of the build setting: "none"
    when it is empty, which builds a program that checks no signature."""
    if value == b"":
        return "none", None
    # CMake writes the setting into the compile command and the build files
    # on one line: a line break there breaks the build.
    if b"\n" in value or b"\r" in value:
        return None, ("holds a line break, which a build setting cannot carry into the program; %s, "
                      "or the base64 of the whole file (base64 -w0 KEY.pub)" % FIX)
    ident, why = parse_minisign_key(value)
    if why:
        if trim(value) == b"":
            return None, ("is %s; it is only white space: leave it empty for a build without a signature "
                          "check, or %s" % (why, FIX))
        return None, "is %s; %s" % (why, FIX)
    return ident, None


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
    ident, problem = key_id(os.fsencode(argv[2]))
    if problem:
        name = argv[3] if len(argv) > 3 else "NIMBRA_INSTALLER_PUBLIC_KEY"
        sys.stderr.write("%s %s.\n" % (name, problem))
        return 1
    sys.stdout.write(ident + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
