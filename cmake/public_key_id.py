"""Checks a minisign public key given as a build setting and prints its key
id as minisign shows it. The key is the base64 line of a .pub file, or the
base64 of the whole .pub text. Exit status 1 with a reason when it is not."""
import base64
import binascii
import re
import sys


def key_bytes(text):
    text = text.strip()
    if not re.fullmatch(r"[A-Za-z0-9+/=]+", text):
        raise ValueError("not base64")
    raw = base64.b64decode(text, validate=True)
    if len(raw) == 42:
        return raw
    # The whole .pub file, base64-encoded: its last non-empty line is the key.
    lines = [l for l in raw.decode("utf-8").splitlines() if l.strip()]
    if len(lines) != 2 or not lines[0].startswith("untrusted comment:"):
        raise ValueError("neither a key line nor a minisign .pub file")
    return key_bytes(lines[1])


def main():
    try:
        raw = key_bytes(sys.argv[1])
    except (ValueError, binascii.Error, UnicodeDecodeError) as e:
        print(f"not a minisign public key ({e})")
        return 1
    if len(raw) != 42 or raw[:2] != b"Ed":
        print("not a minisign Ed25519 public key (42 bytes starting with 'Ed')")
        return 1
    print("%X" % int.from_bytes(raw[2:10], "little"))
    return 0


sys.exit(main())
