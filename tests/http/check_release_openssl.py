"""The release exe carries the OpenSSL that Debian ships natively here: the
same OpenSSL version text and the same Debian release (source and patches)
as the installed libssl3."""
import re
import subprocess
import sys


def main(exe):
    with open(exe, "rb") as f:
        data = f.read()
    found = re.findall(rb"@@TLS=(OpenSSL [^@]*) \(Debian ([^)@]*)\)@@", data)
    if len(found) != 1:
        print(f"{exe}: expected one TLS library text, found {len(found)}")
        return 1
    exe_text, exe_debian = (x.decode() for x in found[0])
    version = subprocess.run(["openssl", "version"], capture_output=True, text=True, check=True).stdout.strip()
    m = re.search(r"\(Library: (.*)\)$", version)
    native_text = m.group(1) if m else version
    native_debian = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libssl3"], capture_output=True,
                                   text=True, check=True).stdout.strip()
    print(f"release exe: {exe_text}, Debian {exe_debian}")
    print(f"native:      {native_text}, Debian {native_debian}")
    if (exe_text, exe_debian) != (native_text, native_debian):
        print("the release exe's OpenSSL differs from Debian's native libssl3")
        return 1
    return 0


sys.exit(main(sys.argv[1]))
