"""The release that make_release.py made, rebuilt elsewhere: --verify from
another clone in another folder, under another HOME (so OpenSSL for MinGW is
built anew, from the same cached sources), some minutes later, must find
every copy identical; --compare names a copy with one byte changed and the
part of the PE file it is in.

usage: test_reproducible.py --work RELEASE_WORK --rework FOLDER
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import unittest

ARGS = None
ALPHA = "nimbra-get-alpha.exe"
OMEGA = "nimbra-get-_e6_b8_a0_e9_81_93_cf_89.exe"


def section(data, wanted):
    """(file offset, size) of a PE section's bytes."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    for i in range(count):
        at = pe + 24 + optional + 40 * i
        if data[at:at + 8].rstrip(b"\0") == wanted:
            size, offset = struct.unpack_from("<II", data, at + 16)
            return offset, size
    raise AssertionError("no section %r" % wanted)


class Rebuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rework = os.path.abspath(ARGS.rework)
        if os.path.exists(rework):
            shutil.rmtree(rework)
        cls.released = os.path.join(rework, "as-published")
        shutil.copytree(os.path.join(ARGS.work, "out"), cls.released)
        # Another checkout, in a folder of another name and depth.
        cls.clone = os.path.join(rework, "security-team", "checkout-of-nimbra")
        subprocess.run(["git", "clone", "-q", os.path.join(ARGS.work, "clone"), cls.clone], check=True)
        # Another HOME: its cache gets only the OpenSSL sources (no build),
        # so that the rebuild builds OpenSSL itself without the network.
        cls.home = os.path.join(rework, "home")
        sources = os.path.join(os.path.expanduser("~"), ".cache", "nimbra", "sources")
        os.makedirs(os.path.join(cls.home, ".cache", "nimbra"))
        if os.path.isdir(sources):
            shutil.copytree(sources, os.path.join(cls.home, ".cache", "nimbra", "sources"))

    def run_release(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("NIMBRA_CACHE", "SOURCE_DATE_EPOCH")}
        env["HOME"] = self.home
        return subprocess.run([os.path.join(self.clone, "scripts", "release"), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=3000)

    def test_1_verify_finds_every_copy_identical(self):
        r = self.run_release("--verify", self.released)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(r.stdout.decode(), "%s: identical\n%s: identical\n" % (OMEGA, ALPHA))
        commit = subprocess.run(["git", "-C", self.clone, "rev-parse", "HEAD"], capture_output=True, text=True,
                                check=True).stdout.strip()
        self.assertIn("release: rebuilding commit %s in " % commit, err)
        self.assertTrue(err.endswith("release: identical: every copy in %s is what commit %s builds\n"
                                     % (self.released, commit[:12])), err)
        # Built anew under the other HOME, not taken from this one's cache.
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".cache", "nimbra", "openssl-mingw64")))

    def test_2_one_byte_changed_is_named(self):
        tampered = os.path.join(os.path.dirname(self.released), "tampered")
        shutil.copytree(self.released, tampered)
        path = os.path.join(tampered, ALPHA)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        offset = section(bytes(data), b".text")[0] + 4096
        data[offset] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([sys.executable, os.path.join(self.clone, "scripts", "release.py"), "--compare",
                            tampered, self.released], capture_output=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.decode(), "%s: identical\n%s: changed since the release was written (its SHA-256 "
                         "is not the one in SHA256SUMS); differs in 1 byte, the first at offset 0x%x; in: section "
                         ".text\n" % (OMEGA, ALPHA, offset))
        self.assertEqual(r.stderr.decode(), "release: differs: see the copies above\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--rework", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
