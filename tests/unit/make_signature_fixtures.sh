#!/usr/bin/env bash
# Writes signature_fixtures.hpp beside this script: minisign keys (made
# without a password) and signatures over two small files, made once with
# Debian's minisign, because the unit tests also run under Wine where minisign
# cannot. Every run makes new keys, so all constants change together.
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
