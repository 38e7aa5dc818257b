#!/usr/bin/env python3
"""Checks the built-in root list of a release executable: the public roots
that the program relies on are compiled in (whole certificates, byte for
byte), and nothing of the test CA is.

usage: check_release_roots.py EXE TEST_CA_PEM [CA_DIR]

With NIMBRA_TEST_HOST set, also checks that the release talks to its own
download host (NIMBRA_RELEASE_HOST, by default download.vorlinde.xyz) and that
the test builds' host occurs nowhere in it.
"""
import base64
import glob
import os
import re
import sys

PEM_RE = re.compile(
    rb"-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----", re.S)

REQUIRED = {
    "ISRG Root X1": ["ISRG_Root_X1.crt"],
    "ISRG Root X2": ["ISRG_Root_X2.crt"],
    "DigiCert Global Root G2": ["DigiCert_Global_Root_G2.crt"],
    "USERTrust RSA Certification Authority": ["USERTrust_RSA_Certification_Authority.crt"],
    "GlobalSign": ["GlobalSign*.crt"],  # any one of the GlobalSign roots
}


def ders(path):
    with open(path, "rb") as f:
        return [base64.b64decode(b"".join(m.group(1).split())) for m in PEM_RE.finditer(f.read())]


def main():
    exe_path, test_ca = sys.argv[1], sys.argv[2]
    ca_dir = sys.argv[3] if len(sys.argv) > 3 else "/usr/share/ca-certificates/mozilla"
    with open(exe_path, "rb") as f:
        exe = f.read()
    problems = []

    for name, patterns in REQUIRED.items():
        if name.encode() not in exe:
            problems.append("missing root name: " + name)
            continue
        files = [p for pat in patterns for p in sorted(glob.glob(os.path.join(ca_dir, pat)))]
        if not files:
            problems.append("no certificate file for %s in %s" % (name, ca_dir))
        elif not any(der in exe for p in files for der in ders(p)):
            problems.append("root certificate not compiled in: " + name)

    if os.path.exists(test_ca):
        for der in ders(test_ca):
            if der in exe:
                problems.append("the test CA certificate (%s) is compiled in" % test_ca)
    if b"nimbra-get test CA" in exe:
        problems.append('the test CA\'s name "nimbra-get test CA" occurs in the executable')

    test_host = os.environ.get("NIMBRA_TEST_HOST")
    release_host = os.environ.get("NIMBRA_RELEASE_HOST", "download.vorlinde.xyz")
    if test_host:
        if release_host.encode() not in exe:
            problems.append("the release does not name the download host " + release_host)
        if test_host.encode() in exe:
            problems.append("the test host %s occurs in the executable" % test_host)

    for p in problems:
        print("check_release_roots: " + p)
    if problems:
        return 1
    print("check_release_roots: %s carries the public roots and no test CA" % exe_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
