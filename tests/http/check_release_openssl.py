"""The release exe carries the OpenSSL that scripts/build-openssl-mingw built:
its OpenSSL version text and its Debian line are those of the build record
(nimbra-openssl.txt) in the OpenSSL folder the build linked. How that stands
to this machine's own libssl3 is said, not judged: the Windows build takes the
newest Debian release whose source can be had, whatever is installed here.

usage: check_release_openssl.py EXE [--record FILE]
  without --record: the folder named by NIMBRA_OPENSSL_MINGW in the
  CMakeCache.txt of the build folder that holds EXE
"""
import argparse
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import debver  # noqa: E402


def record_of(exe):
    folder = os.path.dirname(os.path.abspath(exe))
    while True:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                m = re.search(r"^NIMBRA_OPENSSL_MINGW:[A-Z]+=(.*)$", f.read(), re.M)
            if not m:
                return None, "%s names no NIMBRA_OPENSSL_MINGW" % cache
            return os.path.join(m.group(1), "nimbra-openssl.txt"), ""
        parent = os.path.dirname(folder)
        if parent == folder:
            return None, "no CMakeCache.txt above %s" % exe
        folder = parent


def relation(built, native):
    """How the exe's OpenSSL stands to the native libssl3: built is the
    record's upstream version, native the installed Debian version."""
    order = debver.compare(built, debver.upstream(native))
    if order > 0:
        return "newer than"
    if order < 0:
        return "older than"
    return "the same release as"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("exe")
    p.add_argument("--record")
    args = p.parse_args()
    with open(args.exe, "rb") as f:
        data = f.read()
    found = re.findall(rb"@@TLS=(OpenSSL [^@]*) \(Debian ([^)@]*)\)@@", data)
    if len(found) != 1:
        print(f"{args.exe}: expected one TLS library text, found {len(found)}")
        return 1
    exe_text, exe_debian = (x.decode() for x in found[0])
    path, why = (args.record, "") if args.record else record_of(args.exe)
    if not path or not os.path.isfile(path):
        print(f"no build record of the exe's OpenSSL: {why or path + ' does not exist'}")
        return 1
    with open(path, encoding="utf-8") as f:
        record = dict(line.split(": ", 1) for line in f.read().splitlines() if ": " in line)
    rec_text, rec_debian = record.get("openssl-version-text", "?"), record.get("openssl-debian", "?")
    print(f"release exe:  {exe_text}, Debian {exe_debian}")
    print(f"build record: {rec_text}, Debian {rec_debian} ({path})")
    status = 0
    if (exe_text, exe_debian) != (rec_text, rec_debian):
        print("the release exe's OpenSSL is not the one its build record names")
        status = 1

    version = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    m = re.search(r"\(Library: (.*)\)$", version)
    native_text = m.group(1) if m else version
    native = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libssl3"], capture_output=True,
                            text=True).stdout.strip()
    if not native:
        print("native:       no libssl3 installed")
        return status
    print(f"native:       {native_text}, Debian {native} (libssl3)")
    built = record.get("openssl-version", "0")
    said = relation(built, native)
    if said.startswith("the same") and rec_debian != native:
        said += " (other Debian patches)"
    print(f"the exe's OpenSSL {built} is {said} the native libssl3 {native}")
    return status


sys.exit(main())
