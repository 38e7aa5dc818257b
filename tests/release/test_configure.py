"""The configure step's checks of the build settings: the download host, the
installer key, extra roots only in a test build, and the build facts that
a configure that passes writes into the program."""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# Keys made with minisign 0.11 (`minisign -G -W`); the id is the one its .pub
# comment shows. The first id has 14 digits: minisign pads none.
KEYS = [
    ("RWTNxyciZml+AAxO7smD/F/2A/ueUEA8wz1K3CVW1NK2aJiAsNdkP9Yn", "7E69662227C7CD"),
    ("RWSEp5IrcSI2BDBR1XJyPjFuFNO0Hj9FMwOIvwuEpBhXy554t9jk69Tz", "43622712B92A784"),
    ("RWQoe707BZjgEFJ1bQnV0rHT6FT+mgX1+wRemOZtXHoIaaRRTrkVHjlq", "10E098053BBD7B28"),
]


def settings(*args):
    return subprocess.run([sys.executable, os.path.join(ARGS.source, "cmake", "check_settings.py"), *args],
                          capture_output=True, text=True)


class Host(unittest.TestCase):
    def test_accepted(self):
        for host in ["download.vorlinde.xyz", "DOWNLOAD.Example.COM:443", "127.0.0.1:47443", "10.0.0.1",
                     "[::1]:8443", "[2001:db8::1]", "a", "x-1.example", "a" * 63 + ".example:65535"]:
            with self.subTest(host):
                r = settings("host", host)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_refused(self):
        examples = "for example download.example.com, download.example.com:8443 or 203.0.113.7"
        cases = [
            ("", "is empty: give the download server's host name, " + examples),
            ("https://downloads.example.test/",
             "starts with a scheme: give the host alone (downloads.example.test); the program puts https:// "
             "in front itself"),
            ("downloads.example.test/nimbra", "holds a path: give the host alone; the program adds the paths itself"),
            ("downloads.example.test\\x", "holds a path: give the host alone; the program adds the paths itself"),
            ("a b", "holds white space"),
            ("user@host", "holds '@': give the host alone, " + examples),
            ("host?x", "holds '?': give the host alone, " + examples),
            ("[fe80::1%eth0]", "holds '%': give the host alone, " + examples),
            ("host:", "ends with ':' but names no port"),
            ("host:0", "has the port '0': a port is a number from 1 to 65535"),
            ("host:65536", "has the port '65536': a port is a number from 1 to 65535"),
            ("host:08443", "has the port '08443': a port is a number from 1 to 65535"),
            ("host:http", "has the port 'http': a port is a number from 1 to 65535"),
            (":443", "has no host name before the port"),
            ("a.b:1:2", "holds more than one ':': an IPv6 address goes in brackets, as in [2001:db8::1]:8443"),
            ("[::1", "has '[' without ']'"),
            ("[::1]8443", "has '8443' after the IPv6 address; only :PORT may follow"),
            ("[not-v6]", "holds [not-v6], which is no IPv6 address"),
            ("bücher.example", "holds letters outside ASCII: give the ASCII form of the name, xn--bcher-kva.example"),
            ("a_b.example", "holds '_', which no host name may hold"),
            ("example.com.", "ends with a dot"),
            ("a..b", "has an empty label (two dots in a row, or a dot at the start)"),
            ("-a.example", "has a label that starts or ends with '-'"),
            ("a" * 64 + ".example", "has a label of 64 characters; at most 63 fit"),
            ("a!b", "holds '!', which no host name may hold"),
            ("1.2.3.256", "is no IPv4 address (four numbers from 0 to 255, no leading zeros) and no host name"),
            ("1.2.3.04", "is no IPv4 address (four numbers from 0 to 255, no leading zeros) and no host name"),
            (".".join(["a" * 60] * 5), "is 304 characters long; a host name has at most 253"),
        ]
        for host, why in cases:
            with self.subTest(host):
                r = settings("host", host)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr, 'NIMBRA_DOWNLOAD_HOST "%s" %s.\n' % (host, why))
        r = settings("host", "https://x/", "--host")
        self.assertEqual(r.stderr, '--host "https://x/" starts with a scheme: give the host alone (x); '
                                   'the program puts https:// in front itself.\n')


class Key(unittest.TestCase):
    def test_key_id_as_minisign_shows_it(self):
        for line, ident in KEYS:
            pub = "untrusted comment: minisign public key %s\n%s\n" % (ident, line)
            for form in (line, " %s\t" % line, base64.b64encode(pub.encode()).decode()):
                with self.subTest(form):
                    r = settings("key-id", form)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ident + "\n", ""))
        r = settings("key-id", "")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "none\n", ""))

    def test_refused(self):
        line, ident = KEYS[0]
        fix = "give the second line of the minisign .pub file (it starts with RW)"
        line_break = ("holds a line break, which a build setting cannot carry into the program; %s, or the "
                      "base64 of the whole file (base64 -w0 KEY.pub)" % fix)
        cases = [
            ("RWTN", "is not a minisign public key: it holds 3 bytes, expected 42; " + fix),
            (" \t", "is not a minisign public key: it holds 0 bytes, expected 42; it is only white space: leave it "
                    "empty for a build without a signature check, or " + fix),
            # CMake would write these into the build files, which then do not build.
            (line + "\n", line_break),
            ("\r" + line, line_break),
            ("untrusted comment: minisign public key %s\n%s\n" % (ident, line), line_break),
        ]
        for key, why in cases:
            with self.subTest(key):
                r = settings("key-id", key)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "NIMBRA_INSTALLER_PUBLIC_KEY %s.\n" % why))
        r = settings("key-id", "RWTN", "--public-key")
        self.assertEqual(r.stderr, "--public-key is not a minisign public key: it holds 3 bytes, expected 42; %s.\n"
                         % fix)


def key_table():
    """tests/unit/public_keys.tsv, which the C++ unit test runs through the
    program's parser: (name, key bytes, key id or "refused: " reason)."""
    escapes = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}
    rows = []
    with open(os.path.join(ARGS.source, "tests", "unit", "public_keys.tsv"), encoding="ascii", newline="") as f:
        for line in f.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            name, text, outcome = line.split("\t")
            key, i = bytearray(), 0
            while i < len(text):
                if text[i] != "\\":
                    key += text[i].encode()
                    i += 1
                elif text[i + 1] == "x":
                    key.append(int(text[i + 2:i + 4], 16))
                    i += 4
                else:
                    key += escapes[text[i + 1]]
                    i += 2
            rows.append((name, bytes(key), outcome))
    return rows


class KeyTable(unittest.TestCase):
    """Every row as the program reads it, and as configure then judges the
    build setting: the program's id, or its reason with the fix."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(ARGS.source, "cmake"))
        import check_settings
        cls.check = check_settings

    def test_as_the_program_reads_it(self):
        for name, key, outcome in key_table():
            with self.subTest(name):
                ident, why = self.check.parse_minisign_key(key)
                self.assertEqual(ident or "refused: " + why, outcome)

    def test_as_configure_judges_the_setting(self):
        fix = "give the second line of the minisign .pub file (it starts with RW)"
        for name, key, outcome in key_table():
            with self.subTest(name):
                r = subprocess.run([sys.executable, os.path.join(ARGS.source, "cmake", "check_settings.py"),
                                    "key-id", key], capture_output=True)
                if b"\n" in key or b"\r" in key:
                    self.assertEqual((r.returncode, r.stdout), (1, b""))
                    self.assertTrue(r.stderr.startswith(b"NIMBRA_INSTALLER_PUBLIC_KEY holds a line break"), r.stderr)
                elif outcome.startswith("refused: "):
                    why = "is " + outcome[len("refused: "):] + "; "
                    if not key.strip(b" \t"):
                        why += "it is only white space: leave it empty for a build without a signature check, or "
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                     (1, b"", "NIMBRA_INSTALLER_PUBLIC_KEY %s%s.\n" % (why, fix)))
                else:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, outcome.encode() + b"\n", b""))


class Configure(unittest.TestCase):
    """The checks as CMake runs them, in one build folder: each case sets
    every setting, so that nothing of the case before survives."""

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="nimbra-configure-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build)

    def configure(self, host="downloads.example.test", extra="", test_build="OFF", key=""):
        return subprocess.run(
            ["cmake", "-S", ARGS.source, "-B", self.build, "-G", "Ninja", "-DBUILD_TESTING=OFF",
             "-DNIMBRA_DOWNLOAD_HOST=" + host, "-DNIMBRA_EXTRA_ROOT_CERTS=" + extra,
             "-DNIMBRA_TEST_BUILD=" + test_build, "-DNIMBRA_INSTALLER_PUBLIC_KEY=" + key],
            capture_output=True, text=True)

    def error(self, r):
        """The text of CMake's error, without its frame."""
        self.assertNotEqual(r.returncode, 0)
        lines = r.stderr.splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("CMake Error"))
        body = []
        for line in lines[start + 1:]:
            if not line.strip():
                break
            body.append(line[3:] if line.startswith("   ") else line)
        return "\n".join(body)

    def facts(self):
        with open(os.path.join(self.build, "gen", "build_facts.inc"), encoding="utf-8") as f:
            return f.read()

    def test_refusals(self):
        cases = [
            (dict(host="https://downloads.example.test/"),
             'NIMBRA_DOWNLOAD_HOST "https://downloads.example.test/" starts with a scheme: give the host alone '
             "(downloads.example.test); the program puts https:// in front itself."),
            (dict(host="downloads.example.test:0"),
             "NIMBRA_DOWNLOAD_HOST \"downloads.example.test:0\" has the port '0': a port is a number from 1 to "
             "65535."),
            (dict(key="RWTN"), "NIMBRA_INSTALLER_PUBLIC_KEY is not a minisign public key: it holds 3 bytes, "
                               "expected 42; give the second line of the minisign .pub file (it starts with RW)."),
            (dict(extra=ARGS.test_ca),
             "NIMBRA_EXTRA_ROOT_CERTS is set (%s), but this is a release configure.\n"
             "Extra roots are for test and demo builds: add -DNIMBRA_TEST_BUILD=ON (and use a build folder of\n"
             "its own), or clear them with -DNIMBRA_EXTRA_ROOT_CERTS=" % ARGS.test_ca),
        ]
        for settings_, why in cases:
            with self.subTest(**settings_):
                self.assertEqual(self.error(self.configure(**settings_)), why)

    def test_rows_of_the_key_table(self):
        # Through the configure step itself: a key the program refuses (which
        # configure once let through), one whose line break would break the
        # build, and one the program accepts.
        rows = {name: (key.decode(), outcome) for name, key, outcome in key_table()}
        key, outcome = rows["base64 of the .pub text with a third line"]
        self.assertEqual(self.error(self.configure(key=key)),
                         "NIMBRA_INSTALLER_PUBLIC_KEY is %s; give the second line of the minisign .pub file (it "
                         "starts with RW)." % outcome[len("refused: "):])
        key, _ = rows["key line with CRLF after it"]
        self.assertTrue(self.error(self.configure(key=key)).startswith(
            "NIMBRA_INSTALLER_PUBLIC_KEY holds a line break, which a build setting cannot carry into the program"))
        key, ident = rows["base64 of the .pub text"]
        r = self.configure(key=key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Installers must be signed with minisign key %s\n" % ident, r.stdout)
        self.assertIn('"installer-key=%s\\n"\n"installer-public-key=%s\\n"' % (ident, key), self.facts())

    def test_facts_of_a_release_and_of_a_test_build(self):
        line, ident = KEYS[2]
        r = self.configure(host="downloads.example.test:8443", key=line)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("TEST BUILD", r.stderr)
        self.assertEqual(self.facts(),
                         '"@@NIMBRA-BUILD="\n"host=downloads.example.test:8443\\n"\n"test-build=no\\n"\n'
                         '"extra-roots=no\\n"\n"installer-key=%s\\n"\n"installer-public-key=%s\\n"\n'
                         '"target=linux-x86_64\\n"\n"@@"\n' % (ident, line))

        r = self.configure(host="127.0.0.1:47443", extra=ARGS.test_ca, test_build="ON")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("*** TEST BUILD: %s is trusted as an extra root." % ARGS.test_ca, r.stderr)
        self.assertEqual(self.facts(),
                         '"@@NIMBRA-BUILD="\n"host=127.0.0.1:47443\\n"\n"test-build=yes\\n"\n'
                         '"extra-roots=yes\\n"\n"installer-key=none\\n"\n"installer-public-key=\\n"\n'
                         '"target=linux-x86_64\\n"\n"@@"\n')

        # Back to a release in the same folder: the test settings do not stay.
        r = self.configure()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"test-build=no\\n"\n"extra-roots=no\\n"\n"installer-key=none\\n"', self.facts())

    def test_the_vendor_preset_resets_what_a_test_build_left(self):
        # The README's configure command, run again in a folder that a test
        # configure used, makes a release build again.
        vendor = ["cmake", "--preset", "linux", "-B", self.build, "-DNIMBRA_DOWNLOAD_HOST=downloads.example.test",
                  "-DNIMBRA_INSTALLER_PUBLIC_KEY="]
        r = subprocess.run(vendor + ["-DNIMBRA_TEST_BUILD=ON", "-DNIMBRA_EXTRA_ROOT_CERTS=" + ARGS.test_ca],
                           cwd=ARGS.source, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"test-build=yes\\n"\n"extra-roots=yes\\n"', self.facts())
        r = subprocess.run(vendor, cwd=ARGS.source, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"test-build=no\\n"\n"extra-roots=no\\n"', self.facts())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--test-ca", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
