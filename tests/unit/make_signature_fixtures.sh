#!/usr/bin/env bash
# Writes signature_fixtures.hpp beside this script: minisign keys (made
# without a password) and signatures over two small files, made once with
# Debian's minisign, because the unit tests also run under Wine where minisign
# cannot. Also public_keys.tsv: those keys in every form a vendor may give,
# and the mistakes, with what the program makes of each; the unit tests and
# cmake/check_settings.py's tests both run it. Every run makes new keys, so all
# constants change together.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A key whose id has a leading zero nibble shows whether minisign pads the id
# it prints (0.11 does not); about one key in sixteen has one.
id=
for _ in $(seq 400); do
  rm -f key.pub key.key
  minisign -G -p key.pub -s key.key -W >/dev/null
  id=$(sed -n '1s/^untrusted comment: minisign public key //p' key.pub)
  [ "${#id}" -lt 16 ] && break
done
[ "${#id}" -lt 16 ] || { echo "no key id with a leading zero nibble in 400 keys" >&2; exit 1; }
minisign -G -p other.pub -s other.key -W >/dev/null
minisign -G -p third.pub -s third.key -W >/dev/null

# Binary bytes (NUL, CR LF, 0xFF) so nothing on the way may treat it as text.
printf 'MZ\220\000\003 nimbra test installer\r\n\377' >file.bin
printf 'another installer\n' >other.bin
minisign -S -s key.key -m file.bin -x prehashed.minisig -t 'nimbra 1.2.3 windows-x86_64' >/dev/null
minisign -S -l -s key.key -m file.bin -x legacy.minisig -t 'nimbra 1.2.3 legacy' >/dev/null
minisign -S -s other.key -m file.bin -x other_key.minisig -t 'nimbra 1.2.3 windows-x86_64' >/dev/null
minisign -S -s key.key -m other.bin -x other_file.minisig -t 'nimbra 1.2.3 windows-x86_64' >/dev/null
for sig in prehashed legacy; do minisign -V -q -p key.pub -m file.bin -x $sig.minisig; done

python3 - "$here/signature_fixtures.hpp" "$(minisign -v)" <<'EOF'
import base64, sys

def read(name):
    with open(name, "rb") as f:
        return f.read()

def c_string(data):
    out, parts = "", []
    for b in data:
        c = chr(b)
        if c == "\n":
            out += "\\n"
            parts.append(out)
            out = ""
        elif c in '"\\':
            out += "\\" + c
        elif 0x20 <= b < 0x7F:
            out += c
        else:
            out += "\\%03o" % b  # three octal digits: the next character never joins the escape
    if out or not parts:
        parts.append(out)
    return "\n    ".join('"%s"' % p for p in parts) + "sv"

# The other key's signature with this key's id: same id, wrong key.
lines = read("other_key.minisig").split(b"\n")
raw = bytearray(base64.b64decode(lines[1], validate=True))
raw[2:10] = base64.b64decode(read("key.pub").split(b"\n")[1], validate=True)[2:10]
lines[1] = base64.b64encode(bytes(raw))
forged = b"\n".join(lines)

consts = [
    ("key_pub", read("key.pub"), "the .pub file"),
    ("key_id_in_comment", read("key.pub").split(b"\n")[0].split(b" ")[-1], "as minisign printed it"),
    ("other_key_pub", read("other.pub"), None),
    ("file", read("file.bin"), None),
    ("other_file", read("other.bin"), None),
    ("prehashed_sig", read("prehashed.minisig"), "minisign -S"),
    ("legacy_sig", read("legacy.minisig"), "minisign -S -l"),
    ("other_key_sig", read("other_key.minisig"), "file signed by the other key"),
    ("forged_id_sig", forged, "other_key_sig with key_pub's id put in"),
    ("other_file_sig", read("other_file.minisig"), "other_file signed by key_pub's key"),
]
with open(sys.argv[1], "w") as f:
    f.write("// Made by make_signature_fixtures.sh with %s; rerun it to make new ones.\n" % sys.argv[2])
    f.write("#pragma once\n#include <string_view>\n\nnamespace nimbra::signature_fixtures {\n")
    f.write("using namespace std::string_view_literals;\n\n")
    for name, data, note in consts:
        if note:
            f.write("// %s\n" % note)
        f.write("inline constexpr std::string_view %s =\n    %s;\n" % (name, c_string(data)))
    f.write("\n}  // namespace nimbra::signature_fixtures\n")
EOF
echo "wrote $here/signature_fixtures.hpp (key id $id)"

python3 - "$here/public_keys.tsv" "$(minisign -v)" <<'EOF'
import base64, sys

def read(name):
    with open(name, "rb") as f:
        return f.read()

def b64(data):
    return base64.b64encode(data)

def escaped(data):
    out = ""
    for b in data:
        c = chr(b)
        if c in "\n\r\t\\":
            out += {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}[c]
        elif 0x20 <= b < 0x7F:
            out += c
        else:
            out += "\\x%02x" % b
    return out

def refused(why):
    return "refused: not a minisign public key: " + why

def flip_last_unused_bit(encoded):
    """The same bytes in base64 with a set bit where the encoding has
    only zeros: what decoders that ignore those bits still accept."""
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    data = encoded.rstrip(b"=")
    assert len(data) % 4, "no unused bits without padding"
    last = alphabet.index(data[-1:]) | 1
    return data[:-1] + alphabet[last:last + 1] + encoded[len(data):]

pub = read("key.pub")
comment, line = pub.split(b"\n")[:2]
ident = comment.split(b" ")[-1].decode()
raw = base64.b64decode(line, validate=True)
crlf = pub.replace(b"\n", b"\r\n")
wrapped = b64(pub)
wrapped = wrapped[:76] + b"\n" + wrapped[76:]  # base64(1) without -w0

# A .pub text of a length that leaves unused bits in its base64.
padded = pub if len(pub) % 3 else pub[:-1]
# The key line cut to 41 bytes, whose last character then has two unused bits.
short_line = b64(raw[:41])
short_line = flip_last_unused_bit(short_line)

rows = []
for name in ("key", "other", "third"):
    text = read(name + ".pub")
    rows.append(("key line of a key made by minisign -G (%s.pub)" % name, text.split(b"\n")[1],
                 text.split(b"\n")[0].split(b" ")[-1].decode()))
rows += [
    ("key line with blanks and tabs around it", b" \t" + line + b"\t ", ident),
    ("key line with CRLF after it", line + b"\r\n", ident),
    (".pub text as minisign writes it", pub, ident),
    (".pub text with CRLF line ends", crlf, ident),
    ("base64 of the .pub text", b64(pub), ident),
    ("base64 of the .pub text with CRLF line ends", b64(crlf), ident),
    ("base64 of the .pub text without its last line end", b64(pub.rstrip(b"\n")), ident),
    ("base64 of the .pub text with blanks and blank lines after the key line",
     b64(comment + b"\n" + line + b"  \t\r\n\n \n"), ident),
    ("base64 of the .pub text whose comment holds VT, FF, FS, NEL, U+2028, CR and a non-UTF-8 byte",
     b64(comment + b" \x0b\x0c\x1c\xc2\x85\xe2\x80\xa8\xff\r\r\n" + line + b"\n"), ident),
    ("only white space", b" \t ", refused("it holds 0 bytes, expected 42")),
    ("base64 of the .pub text with a third line", b64(pub + b"extra\n"), refused("expected 2 lines, found 3")),
    ("base64 of the .pub text with a blank line before the key line", b64(comment + b"\n\n" + line + b"\n"),
     refused("expected 2 lines, found 3")),
    ("base64 of the .pub text without its key line", b64(comment + b"\n\n"), refused("expected 2 lines, found 1")),
    ("base64 of the .pub text without the space after \"untrusted comment:\"",
     b64(pub.replace(b"untrusted comment: ", b"untrusted comment:", 1)),
     refused("first line does not start with \"untrusted comment: \"")),
    ("base64 of the .pub text with non-zero unused bits", flip_last_unused_bit(b64(padded)),
     refused("invalid base64 (non-zero padding bits)")),
    ("base64 of the .pub text whose key line has non-zero unused bits", b64(comment + b"\n" + short_line + b"\n"),
     refused("invalid base64 (non-zero padding bits)")),
    ("base64 of the .pub text with CR line ends only", b64(pub.replace(b"\n", b"\r")),
     refused("expected 2 lines, found 1")),
    ("base64 of the .pub text with the key line indented", b64(comment + b"\n    " + line + b"\n"),
     refused("invalid base64 (0x20 at offset 0)")),
    ("base64 of the .pub text with a form feed after the key line", b64(comment + b"\n" + line + b"\x0c\n"),
     refused("invalid base64 (length 57 is not a multiple of 4)")),
    ("base64 of the .pub text with a blank before it", b64(b" " + pub),
     refused("it holds %d bytes, expected 42" % (len(pub) + 1))),
    ("base64 of the .pub text wrapped at 76 characters", wrapped,
     refused("invalid base64 (length %d is not a multiple of 4)" % len(wrapped))),
    ("comment line alone", comment, refused("expected 2 lines, found 1")),
    ("key line with a form feed after it", line + b"\x0c", refused("invalid base64 (length 57 is not a multiple of 4)")),
    ("key line with two no-break spaces after it", line + b"\xc2\xa0\xc2\xa0",
     refused("invalid base64 (0xC2 at offset 56)")),
    ("key line one character short", line[1:], refused("invalid base64 (length 55 is not a multiple of 4)")),
    ("key line with a character outside base64", line[:3] + b"!" + line[4:], refused("invalid base64 ('!' at offset 3)")),
    ("key line with padding inside", line[:2] + b"=" + line[3:], refused("invalid base64 ('=' at offset 2)")),
    ("43 bytes", b64(raw + b"x"), refused("it holds 43 bytes, expected 42")),
    ("42 bytes with the signature tag ED", b64(b"ED" + raw[2:]), refused("unknown signature algorithm")),
    ("signature line of a .minisig file", read("prehashed.minisig").split(b"\n")[1],
     refused("it holds 74 bytes, expected 42")),
]

with open(sys.argv[1], "w", newline="\n") as f:
    f.write("# Made by make_signature_fixtures.sh with %s; rerun it to make new ones.\n" % sys.argv[2])
    f.write("# Installer public keys and what the program (parse_minisign_key) makes of each:\n"
            "# name, TAB, the key's bytes (\\n \\r \\t \\\\ and \\xHH escaped), TAB, the key id as minisign\n"
            "# prints it or \"refused: \" and the program's reason. cmake/check_settings.py reads\n"
            "# keys the same way; as a build setting it also refuses a key with a line break.\n")
    for name, key, outcome in rows:
        assert "\t" not in name
        f.write("%s\t%s\t%s\n" % (name, escaped(key), outcome))
EOF
echo "wrote $here/public_keys.tsv"
