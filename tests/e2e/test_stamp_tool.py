"""The vendor's stamping tool: round trip, in-place stamping, and refusals."""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ARGS = None


def stamp(*args):
    return subprocess.run([ARGS.stamp, *args], capture_output=True)


class StampTool(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.TempFolder()
        self.addCleanup(self.tmp.close)

    def path(self, name):
        return os.path.join(self.tmp.path, name)

    def test_round_trip_changes_only_the_field(self):
        for exe in (ARGS.exe, ARGS.windows_exe):
            if not exe or not os.path.exists(exe):
                continue
            with self.subTest(exe):
                original = harness.read_bytes(exe)
                out = self.path("stamped")
                r = stamp("--channel", "Partner-7", "-o", out, exe)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                stamped = harness.read_bytes(out)
                self.assertEqual(len(stamped), len(original))
                at = original.index(harness.MARKER) + len(harness.MARKER)
                self.assertEqual(stamped[:at], original[:at])
                self.assertEqual(stamped[at:at + 16], b"Partner-7       ")
                self.assertEqual(stamped[at + 16:], original[at + 16:])
                r = stamp("--show", out)
                self.assertEqual((r.returncode, r.stdout), (0, b"Partner-7\n"))
                r = stamp("--show", exe)
                self.assertEqual((r.returncode, r.stdout), (0, b"\n"))

    def test_in_place_and_restamp(self):
        out = self.path("in-place")
        harness.write_bytes(out, harness.read_bytes(ARGS.exe))
        os.chmod(out, 0o755)
        for code in ("a-much-longer-cd", "short", "渠道x"):
            with self.subTest(code):
                r = stamp("--channel", code, "-o", out, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(stamp("--show", out).stdout, code.encode() + b"\n")
                self.assertTrue(os.access(out, os.X_OK), "the copy stays executable")
        self.assertEqual(sorted(os.listdir(self.tmp.path)), ["in-place"])

    def test_refusals(self):
        no_marker = self.path("no-marker")
        harness.write_bytes(no_marker, b"just some bytes")
        twice = self.path("twice")
        block = harness.MARKER + b" " * 16 + b"@@"
        harness.write_bytes(twice, b"x" + block + b"y" + block)
        cases = [
            ("empty code", ["--channel", "", "-o", "OUT", ARGS.exe], "empty"),
            ("17 bytes", ["--channel", "a" * 17, "-o", "OUT", ARGS.exe], "at most 16"),
            ("invalid UTF-8", ["--channel", b"ab\xff".decode("utf-8", "surrogateescape"), "-o", "OUT", ARGS.exe],
             "UTF-8"),
            ("marker missing", ["--channel", "abc", "-o", "OUT", no_marker], "not found"),
            ("marker twice", ["--channel", "abc", "-o", "OUT", twice], "more than once"),
            ("show without marker", ["--show", no_marker], "not found"),
            ("missing input", ["--channel", "abc", "-o", "OUT", self.path("nope")], "cannot read"),
            ("no output", ["--channel", "abc", ARGS.exe], "usage"),
            ("unknown option", ["--bogus"], "usage"),
        ]
        for name, args, says in cases:
            with self.subTest(name):
                out = self.path("out-" + name.replace(" ", "-"))
                r = stamp(*[out if a == "OUT" else a for a in args])
                self.assertEqual(r.returncode, 2)
                self.assertIn(says, r.stderr.decode())
                self.assertFalse(os.path.exists(out))
        self.assertEqual(harness.read_bytes(twice).count(harness.MARKER), 2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--windows-exe")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
