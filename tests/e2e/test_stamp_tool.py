"""The vendor's stamping tool: what it writes, what it shows, what it refuses,
and every message, byte for byte."""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ARGS = None
FACTS_MARKER = b"@@NIMBRA-BUILD="
USAGE = ("usage: nimbra-stamp --channel CODE -o OUT [--force] IN\n"
         "       nimbra-stamp --show IN\n"
         "       nimbra-stamp --check-channel CODE\n"
         "       nimbra-stamp --help | --version\n")
TRY = "Try nimbra-stamp --help for more.\n"
FORCE = "nimbra-stamp: --force stamps it anyway, for tests and demos; never ship such a copy\n"
BLOCK = harness.MARKER + b" " * 16 + b"@@"


def facts(host=b"downloads.example.test", test=b"no", extra=b"no", key=b"none", target=b"windows-x86_64"):
    return (FACTS_MARKER + b"host=" + host + b"\ntest-build=" + test + b"\nextra-roots=" + extra
            + b"\ninstaller-key=" + key + b"\ntarget=" + target + b"\n@@")


def stamp(*args):
    return subprocess.run([ARGS.stamp, *args], capture_output=True)


UNSIGNED = "none (sign each copy after stamping)"
SIGNED = "Authenticode-signed (present; not verified here)"


def show_text(path, target, host, build, channel, info=None, signature=UNSIGNED):
    text = ("file:          %s\nprogram:       nimbra-get for %s\ndownload host: %s\nbuild:         %s\n"
            "signature:     %s\ninstaller key: none (installers run without a signature check)\n"
            "channel:       %s\n" % (path, target, host, build, signature, channel))
    return text + ("info.json:     %s\n" % info if info else "")


TEST_BUILD = "TEST BUILD (trusts extra roots besides the built-in ones): never ship it"


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.TempFolder()
        self.addCleanup(self.tmp.close)

    def path(self, name):
        return os.path.join(self.tmp.path, name)

    def file(self, name, data):
        harness.write_bytes(self.path(name), data)
        return self.path(name)

    def release_like(self, name="release.exe"):
        """A small stand-in for a release build: a stamp block and the facts
        of a windows-x86_64 release."""
        return self.file(name, b"MZ" + b"\0" * 40 + BLOCK + b"\0" * 7 + facts() + b"\0" * 9)

    def linux_exe(self):
        """The Linux test build, unstamped."""
        return ARGS.exe

    def windows_exes(self):
        return [e for e in (ARGS.windows_exe,) if e and os.path.exists(e)]


class Messages(Case):
    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                r = stamp(flag)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode()
                self.assertTrue(text.startswith(USAGE + "\nWrites a channel code into the 16-byte stamp field"))
                for option in ("--channel CODE", "-o, --output OUT", "--force", "--show", "--check-channel CODE",
                               "-h, --help", "--version", "Examples:", "Exit status:\n  0  done\n  1  ", "\n  2  "):
                    self.assertIn(option, text)
        r = stamp("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"nimbra-stamp 0.1\n", b""))

    def test_command_line_errors(self):
        inp, out = self.release_like(), self.path("out.exe")
        usage = [
            ([], "nothing to do"),
            (["--bogus"], "unknown option --bogus"),
            (["--show", "-x", inp], "unknown option -x"),
            (["--channel"], "option --channel needs a value"),
            (["-o"], "option -o needs a value"),
            (["--channel", "a", "--channel", "b", "-o", out, inp], "option --channel is given twice"),
            (["--show=yes", inp], "option --show takes no value"),
            (["--show"], "no input file"),
            (["--show", inp, "second.exe"], "more than one input file: %s and second.exe" % inp),
            (["--show", "--channel", "a", inp], "give only one of --channel, --show and --check-channel"),
            (["-o", out, inp], "give --channel, --show or --check-channel"),
            (["--channel", "a", inp], "no output file: give -o OUT (OUT may be IN)"),
            (["--show", "--force", inp], "--show takes an input file and nothing else"),
            (["--check-channel", "a", inp], "--check-channel takes a code and nothing else"),
        ]
        for args, why in usage:
            with self.subTest(args):
                r = stamp(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (2, b"", "nimbra-stamp: " + why + "\n" + USAGE + TRY))
        self.assertFalse(os.path.exists(out))

    def test_codes_that_cannot_be_stamped(self):
        inp, out = self.release_like(), self.path("out.exe")
        invalid = b"ab\xff".decode("utf-8", "surrogateescape")
        cases = [
            ("", '"": it is empty'),
            ("a" * 17, '"aaaaaaaaaaaaaaaaa": it is 17 bytes long; at most 16 fit'),
            ("渠" * 6, '"渠渠渠渠渠渠": it is 18 bytes long; at most 16 fit'),
            (invalid, '"ab\ufffd": it is not valid UTF-8'),
            ("a\nb", '"a\\nb": it holds the control character U+000A; a code is printable text'),
            ("a\x7f", '"a\x7f": it holds the control character U+007F; a code is printable text'),
            ("a\u0085", '"a\u0085": it holds the control character U+0085; a code is printable text'),
            ("   ", '"   ": it is only white space, which the program would take for a blank stamp'),
            ("\u3000", '"\u3000": it is only white space, which the program would take for a blank stamp'),
        ]
        for code, why in cases:
            for args in (["--channel", code, "-o", out, inp], ["--check-channel", code]):
                with self.subTest(code=code, mode=args[0]):
                    r = stamp(*args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                     (2, b"", "nimbra-stamp: bad channel code " + why + "\n"))
        self.assertFalse(os.path.exists(out))

    def test_files_that_fail(self):
        text = self.file("notes.txt", b"just some text\n")
        twice = self.file("twice.bin", b"x" + BLOCK + b"y" + BLOCK)
        open_block = self.file("open.bin", b"x" + harness.MARKER + b"abc")
        bad_facts = self.file("bad-facts.bin", BLOCK + FACTS_MARKER + b"host=x\n@@")
        two_facts = self.file("two-facts.bin", BLOCK + facts() + facts())
        no_facts = self.file("test-program.bin", b"x" + BLOCK + b"y")
        folder = self.path("folder")
        os.mkdir(folder)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        missing = self.path("missing.exe")
        good = self.release_like()
        not_nimbra = " is not a nimbra-get executable (%s)"
        reading = [
            (missing, "cannot read %s: No such file or directory (os error 2)" % missing),
            (folder, "cannot read %s: Is a directory (os error 21)" % folder),
            (fifo, "cannot read %s: not a regular file" % fifo),
            (text, text + not_nimbra % "it has no stamp field"),
            (twice, twice + not_nimbra % "its stamp marker occurs more than once"),
            (open_block, open_block + not_nimbra % "its stamp field has no closing @@"),
            (bad_facts, bad_facts + not_nimbra % "its build facts are damaged"),
            (two_facts, two_facts + not_nimbra % "its build facts are damaged"),
        ]
        out = self.path("out.exe")
        for inp, why in reading:
            for args in (["--show", inp], ["--channel", "abc", "-o", out, inp],
                         ["--force", "--channel", "abc", "-o", out, inp]):
                with self.subTest(args):
                    r = stamp(*args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", "nimbra-stamp: " + why + "\n"))
                    self.assertFalse(os.path.exists(out))

        r = stamp("--show", no_facts)
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", "nimbra-stamp: " + no_facts + not_nimbra
                                                                       % "it has a stamp field but no build facts, as test programs do" + "\n"))
        if ARGS.test_program:
            r = stamp("--show", ARGS.test_program)
            self.assertEqual(r.stderr.decode(), "nimbra-stamp: " + ARGS.test_program + not_nimbra
                             % "it has a stamp field but no build facts, as test programs do" + "\n")
            self.assertEqual(r.returncode, 1)

        writing = [
            (os.path.join(missing, "out.exe"), "No such file or directory (os error 2)"),
            (os.path.join(text, "out.exe"), "Not a directory (os error 20)"),
            (folder, "Is a directory (os error 21)"),
        ]
        for dst, why in writing:
            with self.subTest(dst):
                r = stamp("--channel", "abc", "-o", dst, good)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (1, b"", "nimbra-stamp: cannot write %s: %s\n" % (dst, why)))
        self.assertEqual(os.listdir(folder), [], "no temporary file is left behind")
        self.assertEqual(sorted(os.listdir(self.tmp.path)),
                         sorted(["notes.txt", "twice.bin", "open.bin", "bad-facts.bin", "two-facts.bin",
                                 "test-program.bin", "folder", "fifo", "release.exe"]))


class Stamping(Case):
    def test_what_the_program_will_use(self):
        inp, out = self.release_like(), self.path("out.exe")
        # (code, warnings, channel line, info.json path)
        cases = [
            ("partner-a", [], '"partner-a" as stamped, "partner-a" as the program uses it',
             "/nimbra-site/channels/partner-a/info.json"),
            ("Partner-A", ['the program uses the channel as "partner-a" (trimmed and lower-cased), not "Partner-A"'],
             '"Partner-A" as stamped, "partner-a" as the program uses it', "/nimbra-site/channels/partner-a/info.json"),
            (" x\u3000", ['the program uses the channel as "x" (trimmed and lower-cased), not " x\u3000"'],
             '" x\u3000" as stamped, "x" as the program uses it', "/nimbra-site/channels/x/info.json"),
            ("渠道", ['the channel "渠道" is percent-encoded in the download address: its info.json is '
                      "/nimbra-site/channels/%E6%B8%A0%E9%81%93/info.json"],
             '"渠道" as stamped, "渠道" as the program uses it', "/nimbra-site/channels/%E6%B8%A0%E9%81%93/info.json"),
            ("..", ['the channel ".." is percent-encoded in the download address: its info.json is '
                    "/nimbra-site/channels/%2E%2E/info.json"],
             '".." as stamped, ".." as the program uses it', "/nimbra-site/channels/%2E%2E/info.json"),
            ("ΑΣ", ['the program uses the channel as "ας" (trimmed and lower-cased), not "ΑΣ"',
                    'the channel "ας" is percent-encoded in the download address: its info.json is '
                    "/nimbra-site/channels/%CE%B1%CF%82/info.json"],
             '"ΑΣ" as stamped, "ας" as the program uses it', "/nimbra-site/channels/%CE%B1%CF%82/info.json"),
            ('a"b\\', ['the channel "a\\"b\\\\" is percent-encoded in the download address: its info.json is '
                       "/nimbra-site/channels/a%22b%5C/info.json"],
             '"a\\"b\\\\" as stamped, "a\\"b\\\\" as the program uses it', "/nimbra-site/channels/a%22b%5C/info.json"),
        ]
        for code, warnings, channel, info in cases:
            with self.subTest(code):
                r = stamp("--channel", code, "-o", out, inp)
                self.assertEqual(r.stderr.decode(), "".join("nimbra-stamp: warning: %s\n" % w for w in warnings))
                quoted = channel.split(" as stamped")[0]
                self.assertEqual((r.returncode, r.stdout.decode()),
                                 (0, "stamped %s into %s (windows-x86_64, release, host downloads.example.test)\n"
                                  % (quoted, out)))
                r = stamp("--show", out)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), show_text(
                    out, "windows-x86_64", "downloads.example.test", "release (trusts the built-in roots only)",
                    channel, "https://downloads.example.test" + info))
                r = stamp("--check-channel", code)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), "channel:       %s\ninfo.json:     %s\n" % (channel, info))

    def test_test_builds_and_other_targets_only_when_forced(self):
        exes = [(self.linux_exe(), "linux-x86_64")] + [(e, "windows-x86_64") for e in self.windows_exes()]
        no_facts = self.file("test-program.bin", b"x" + BLOCK + b"y")
        for exe, target in exes + [(no_facts, None)]:
            with self.subTest(exe):
                out = self.path("out")
                if target is None:
                    reasons = [no_facts + " is not a nimbra-get executable (it has a stamp field but no build "
                                          "facts, as test programs do)"]
                    made = ""
                else:
                    reasons = [exe + " is a test build (it trusts extra roots); never ship it"]
                    if target != "windows-x86_64":
                        reasons.append(exe + " is built for " + target + ", not windows-x86_64")
                    made = " (%s, TEST BUILD, host %s)" % (target, ARGS.host)
                r = stamp("--channel", "abc", "-o", out, exe)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr.decode(),
                                 "".join("nimbra-stamp: refusing to stamp: %s\n" % w for w in reasons) + FORCE)
                self.assertFalse(os.path.exists(out))

                r = stamp("--force", "--channel", "abc", "-o", out, exe)
                self.assertEqual(r.stderr.decode(), "".join("nimbra-stamp: warning: %s\n" % w for w in reasons))
                self.assertEqual((r.returncode, r.stdout.decode()), (0, 'stamped "abc" into %s%s\n' % (out, made)))
                self.assertEqual(harness.read_bytes(out).count(b"@@CHANNEL=abc" + b" " * 13 + b"@@"), 1)
                os.remove(out)

    def test_show_of_test_builds(self):
        r = stamp("--show", self.linux_exe())
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout.decode(), show_text(
            self.linux_exe(), "linux-x86_64", ARGS.host, TEST_BUILD,
            "not stamped (the field is blank, so the program stops at once)"))

        # A field written by other means than the tool: NUL is no padding.
        raw = harness.stamp_raw(self.linux_exe(), self.path("raw"), b"abc" + b"\0" * 13)
        r = stamp("--show", raw)
        nuls = "\\u0000" * 13
        self.assertEqual(r.stdout.decode(), show_text(
            raw, "linux-x86_64", ARGS.host, TEST_BUILD,
            '"abc%s" as stamped, "abc%s" as the program uses it' % (nuls, nuls),
            "https://%s/nimbra-site/channels/abc%s/info.json" % (ARGS.host, "%00" * 13)))

        for exe in self.windows_exes():
            out = self.path("partner.exe")
            self.assertEqual(stamp("--force", "--channel", "  Partner-A", "-o", out, exe).returncode, 0)
            r = stamp("--show", out)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(r.stdout.decode(), show_text(
                out, "windows-x86_64", ARGS.host, TEST_BUILD,
                '"  Partner-A" as stamped, "partner-a" as the program uses it',
                "https://%s/nimbra-site/channels/partner-a/info.json" % ARGS.host))

    def test_round_trip_changes_only_the_field(self):
        for exe in [self.linux_exe()] + self.windows_exes():
            with self.subTest(exe):
                original = harness.read_bytes(exe)
                out = self.path("stamped")
                r = stamp("--force", "--channel", "Partner-7", "-o", out, exe)
                self.assertEqual(r.returncode, 0, r.stderr)
                stamped = harness.read_bytes(out)
                self.assertEqual(len(stamped), len(original))
                at = original.index(harness.MARKER) + len(harness.MARKER)
                self.assertEqual(stamped[:at], original[:at])
                self.assertEqual(stamped[at:at + 16], b"Partner-7       ")
                self.assertEqual(stamped[at + 16:], original[at + 16:])

    def test_restamp_warns_of_the_code_it_replaces(self):
        """One copy stamped in place, step by step: a code over another warns
        and names both; a blank field (spaces, or any white space the program
        trims away) holds no code, and the same field again changes nothing."""
        copy = self.release_like("copy.exe")
        ideographic_blank = "\u3000".encode() + b" " * 13
        replaced = 'nimbra-stamp: warning: %s is already stamped "%s"; stamping "%s" in its place\n'
        # (field before, or None to keep what the previous step left; code; expected warnings)
        steps = [
            (None, "partner-a", ""),
            (None, "partner-a", ""),
            (None, "partner-b", replaced % (copy, "partner-a", "partner-b")),
            (None, "Partner-B", replaced % (copy, "partner-b", "Partner-B") + "nimbra-stamp: warning: the program "
             'uses the channel as "partner-b" (trimmed and lower-cased), not "Partner-B"\n'),
            (b" " * 16, "partner-c", ""),
            (ideographic_blank, "partner-c", ""),
            (b"abc\0" + b" " * 12, "abc", replaced % (copy, "abc\\u0000", "abc")),
        ]
        for before, code, warnings in steps:
            with self.subTest(before=before, code=code):
                if before is not None:
                    harness.stamp_raw(copy, copy, before)
                r = stamp("--channel", code, "-o", copy, copy)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, warnings))
                self.assertEqual(r.stdout.decode(), 'stamped "%s" into %s (windows-x86_64, release, host '
                                 'downloads.example.test)\n' % (code, copy))
                self.assertIn(b"@@CHANNEL=" + code.encode().ljust(16) + b"@@", harness.read_bytes(copy))
        # Into another file: what counts is the field of the input.
        other = self.path("other.exe")
        r = stamp("--channel", "partner-d", "-o", other, copy)
        self.assertEqual(r.stderr.decode(), replaced % (copy, "abc", "partner-d"))
        self.assertIn(b"@@CHANNEL=abc" + b" " * 13 + b"@@", harness.read_bytes(copy))

    def test_in_place_and_restamp(self):
        out = self.path("in-place")
        harness.write_bytes(out, harness.read_bytes(self.linux_exe()))
        os.chmod(out, 0o750)
        for code in ("a-much-longer-cd", "short", "渠道x"):
            with self.subTest(code):
                r = stamp("--force", "--channel", code, "-o", out, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn('channel:       "%s" as stamped' % code, stamp("--show", out).stdout.decode())
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o750, "the copy keeps the mode of its input")
        self.assertEqual(sorted(os.listdir(self.tmp.path)), ["in-place"])


class StampThenSign(Case):
    """Stamping changes bytes that an Authenticode signature covers: the tool
    stamps unsigned copies only, and the vendor signs the stamped copy."""

    def signer(self):
        key, cert, p12 = self.path("signer.key"), self.path("signer.pem"), self.path("signer.p12")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
            "-subj", "/CN=nimbra-get test signer", "-addext", "extendedKeyUsage=codeSigning",
            "-addext", "keyUsage=critical,digitalSignature", "-keyout", key, "-out", cert)
        run("openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", p12, "-passout", "pass:test")
        return cert, p12

    def test_signed_exe_is_refused(self):
        exes = self.windows_exes()
        if not exes:
            self.skipTest("no Windows build")
        cert, p12 = self.signer()
        for exe in exes:
            with self.subTest(exe):
                stamped, signed = self.path("stamped.exe"), self.path("signed.exe")
                self.assertEqual(stamp("--force", "--channel", "abc", "-o", stamped, exe).returncode, 0)
                subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-pass", "test", "-in", stamped,
                                "-out", signed], check=True, capture_output=True)
                verify = ["osslsigncode", "verify", "-CAfile", cert, "-in", signed]
                self.assertEqual(subprocess.run(verify, capture_output=True).returncode, 0)
                before = harness.read_bytes(signed)
                for force in ([], ["--force"]):
                    for out in (self.path("restamped.exe"), signed):
                        with self.subTest(force=force, in_place=out == signed):
                            r = stamp(*force, "--channel", "xyz", "-o", out, signed)
                            self.assertEqual(r.returncode, 1)
                            self.assertEqual(r.stderr.decode(), "nimbra-stamp: refusing to stamp: " + signed +
                                             " carries an Authenticode signature, which stamping would break; "
                                             "stamp the unsigned exe first, then sign the stamped copy\n")
                            self.assertEqual(r.stdout, b"")
                            self.assertEqual(harness.read_bytes(signed), before)
                            self.assertFalse(os.path.exists(self.path("restamped.exe")))
                self.assertEqual(subprocess.run(verify, capture_output=True).returncode, 0)
                r = stamp("--show", signed)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), show_text(
                    signed, "windows-x86_64", ARGS.host, TEST_BUILD, '"abc" as stamped, "abc" as the program uses it',
                    "https://%s/nimbra-site/channels/abc/info.json" % ARGS.host, signature=SIGNED))
                # The unsigned stamped copy still takes a new code.
                self.assertEqual(stamp("--force", "--channel", "xyz", "-o", stamped, stamped).returncode, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--windows-exe")
    parser.add_argument("--test-program")
    parser.add_argument("--host", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
