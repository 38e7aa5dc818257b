"""The release that make_release.py made from a fresh copy of the sources: what
scripts/release printed, the stamped copies byte for byte, and what
nimbra-stamp --show reads back from each."""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import unittest

ARGS = None
# Nothing listens there: the release says the site does not answer yet, and
# writes the copies all the same. An address, so that no name is looked up.
HOST = "127.0.0.1:47459"
STAGING_HOST = "127.0.0.1:47475"
MARKER = b"@@CHANNEL="
# (code as stamped, as used, file, info.json path on the site)
CHANNELS = [
    ("Alpha", "alpha", "nimbra-get-alpha.exe", "/nimbra-site/channels/alpha/info.json"),
    ("渠道Ω", "渠道ω", "nimbra-get-_e6_b8_a0_e9_81_93_cf_89.exe",
     "/nimbra-site/channels/%E6%B8%A0%E9%81%93%CF%89/info.json"),
]


def read(*parts):
    with open(os.path.join(ARGS.work, *parts), "rb") as f:
        return f.read()


def key_id():
    """The key id as minisign itself wrote it into the .pub comment."""
    comment = read("installers.pub").decode().splitlines()[0]
    prefix = "untrusted comment: minisign public key "
    assert comment.startswith(prefix), comment
    return comment[len(prefix):]


def commit():
    r = subprocess.run(["git", "-C", os.path.join(ARGS.work, "clone"), "rev-parse", "HEAD"], capture_output=True,
                       text=True, check=True)
    return r.stdout.strip()


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 and r.stdout else "not installed"


class Release(unittest.TestCase):
    clone = property(lambda self: os.path.join(ARGS.work, "clone"))
    exe = property(lambda self: os.path.join(self.clone, "build", "release", "windows", "src", "nimbra-get.exe"))

    def test_status_and_progress(self):
        self.assertEqual(read("status"), b"0\n", read("stderr").decode())
        build = os.path.join(self.clone, "build", "release")
        self.assertEqual(read("stderr").decode(), "".join([
            "release: installing what the build needs (scripts/setup)\n",
            "release: building nimbra-stamp and nimbra-check in %s/tools\n" % build,
            "release: OpenSSL for the Windows exe (scripts/build-openssl-mingw: built once, then taken from "
            "~/.cache/nimbra/openssl-mingw64)\n",
            "release: building the Windows exe for %s in %s/windows\n" % (HOST, build),
            'nimbra-stamp: warning: the program uses the channel as "alpha" (trimmed and lower-cased), '
            'not "Alpha"\n',
            'nimbra-stamp: warning: the program uses the channel as "渠道ω" (trimmed and lower-cased), '
            'not "渠道Ω"\n',
            'nimbra-stamp: warning: the channel "渠道ω" is percent-encoded in the download address: its '
            "info.json is /nimbra-site/channels/%E6%B8%A0%E9%81%93%CF%89/info.json\n",
            "release: building the staging test exe for %s, trusting %s, in %s/staging\n" % (
                STAGING_HOST, ARGS.test_ca, build),
            "release: checking https://%s as each copy will meet it (nimbra-check out)\n" % HOST,
            "release: site check: https://%s does not answer yet; the copies are written. Run nimbra-check out "
            "once the site is up, before you publish\n" % HOST,
        ]))

    def test_table(self):
        copies = [read("out", name) for _, _, name, _ in CHANNELS]
        size = str(len(copies[0]))
        self.assertEqual(len(copies[1]), len(copies[0]))
        sha = [hashlib.sha256(c).hexdigest() for c in copies]
        expected = (
            "nimbra-get windows-x86_64 release for https://%s, installer key %s, in out:\n\n" % (HOST, key_id())
            + "channel as stamped  channel as used  file                                     %s  SHA-256\n"
            % "size".rjust(len(size))
            + '"Alpha"             "alpha"          nimbra-get-alpha.exe                     %s  %s\n'
            % (size.rjust(4), sha[0])
            + '"渠道Ω"             "渠道ω"          nimbra-get-_e6_b8_a0_e9_81_93_cf_89.exe  %s  %s\n'
            % (size.rjust(4), sha[1])
            + "\nWhere each channel's info.json must be on the site:\n"
            + '  "alpha"  https://%s/nimbra-site/channels/alpha/info.json\n' % HOST
            + '  "渠道ω"  https://%s/nimbra-site/channels/%%E6%%B8%%A0%%E9%%81%%93%%CF%%89/info.json\n' % HOST
            + "\nSHA256SUMS and BUILDINFO (commit %s) are beside the copies: scripts/release --verify out\n"
            % commit()[:12]
            + "rebuilds them from the commit and compares every copy.\n"
            + "\nStaging copies in out/staging: TEST BUILDs that talk to https://%s and trust %s.\n" % (
                STAGING_HOST, ARGS.test_ca)
            + "Try them under Wine or on a Windows box; never publish them.\n"
            + "\nNext: sign each copy (signing comes after stamping), then publish it. The SHA-256 above\n"
            + "is of the unsigned copy; signing changes it.\n\n")
        stdout = read("stdout").decode()
        self.assertEqual(stdout[:len(expected)], expected)
        # Then the site check of each copy, which finds nobody at the host.
        check = stdout[len(expected):]
        for _, used, name, path in CHANNELS:
            refused = ("请求失败 https://%s%s: https://%s%s: Connection Failed: Connect error: Connection refused "
                       "(os error 111)" % (HOST, path, HOST, path))
            self.assertIn("nimbra-check: out/%s at https://%s\n" % (name, HOST), check)
            self.assertRegex(check, r"copy +ok +nimbra-get for windows-x86_64, release build for %s, installer key "
                             r"%s, trusts this copy's \d+ roots\n" % (re.escape(HOST), key_id()))
            self.assertIn("users see: [nimbra-get] 失败: " + refused + "\n", check)
        self.assertTrue(check.endswith("nimbra-check: 2 copies checked: 4 failures, 0 warnings (exit status 1)\n"),
                        check)

    def test_copies_differ_from_the_build_only_in_the_field(self):
        self.assertEqual(sorted(os.listdir(os.path.join(ARGS.work, "out"))),
                         sorted([c[2] for c in CHANNELS] + ["BUILDINFO", "SHA256SUMS", "staging"]))
        with open(self.exe, "rb") as f:
            built = f.read()
        at = built.index(MARKER) + len(MARKER)
        for code, _, name, _ in CHANNELS:
            with self.subTest(name):
                copy = read("out", name)
                self.assertEqual(copy[:at], built[:at])
                self.assertEqual(copy[at:at + 16], code.encode().ljust(16))
                self.assertEqual(copy[at + 16:], built[at + 16:])
                self.assertTrue(os.access(os.path.join(ARGS.work, "out", name), os.X_OK))

    def test_sums_and_buildinfo(self):
        sums = "".join("%s  %s\n" % (hashlib.sha256(read("out", name)).hexdigest(), name)
                       for name in sorted(c[2] for c in CHANNELS))
        self.assertEqual(read("out", "SHA256SUMS").decode(), sums)
        pub = read("installers.pub").decode().splitlines()[1]
        info = read("out", "BUILDINFO").decode().splitlines()
        self.assertEqual(info[:7], [
            "nimbra-get release for windows-x86_64",
            "commit: " + commit(),
            "tree: clean",
            "host: " + HOST,
            "installer-key: " + pub,
            "installer-key-id: " + key_id(),
            'channels: ["Alpha", "渠道Ω"]',
        ])
        packages = [l[len("package: "):] for l in info if l.startswith("package: ")]
        # Every Debian input that reaches the exe, at the version installed here.
        for name in ("g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                     "libboost1.81-dev", "libz-mingw-w64-dev", "ca-certificates", "unicode-data"):
            with self.subTest(name):
                self.assertIn("%s %s" % (name, installed(name)), packages)
        # How OpenSSL was built, as its build recorded it.
        self.assertTrue(any(l.startswith("openssl-version: 3.") for l in info), info)
        self.assertTrue(any(l.startswith("openssl-sha256-libcrypto.a: ") for l in info), info)

    def test_no_path_of_the_build_machine(self):
        # The folders that name this machine's user, checkout and cache.
        home = os.path.realpath(os.path.expanduser("~"))
        needles = {home, os.path.realpath(self.clone), os.path.realpath(ARGS.work), "/.cache/", "/tmp/",
                   os.path.realpath(os.path.join(home, ".cache", "nimbra"))}
        for name in [c[2] for c in CHANNELS]:
            data = read("out", name)
            for needle in sorted(needles):
                with self.subTest(name=name, path=needle):
                    self.assertNotIn(needle.encode(), data)
                    self.assertNotIn(needle.encode("utf-16-le"), data)

    def test_show_proves_a_release_for_the_host(self):
        head = ("program:       nimbra-get for windows-x86_64\n"
                "download host: %s\n"
                "build:         release (trusts the built-in roots only)\n"
                "signature:     none (sign each copy after stamping)\n"
                "installer key: %s (runs only installers signed with this minisign key)\n" % (HOST, key_id()))
        for code, used, name, path in CHANNELS:
            with self.subTest(name):
                copy = os.path.join(ARGS.work, "out", name)
                r = subprocess.run([ARGS.stamp, "--show", copy], capture_output=True)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout.decode(), "file:          %s\n" % copy + head
                                 + 'channel:       "%s" as stamped, "%s" as the program uses it\n' % (code, used)
                                 + "info.json:     https://%s%s\n" % (HOST, path))
        r = subprocess.run([ARGS.stamp, "--show", self.exe], capture_output=True)
        self.assertEqual(r.stdout.decode(), "file:          %s\n" % self.exe + head
                         + "channel:       not stamped (the field is blank, so the program stops at once)\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--test-ca", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
