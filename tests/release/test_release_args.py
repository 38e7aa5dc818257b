"""scripts/release refusing what it cannot ship: wrong arguments before
anything is built, and bad or doubled channels before the Windows build; and
a step that fails shown with its output."""
import argparse
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

ARGS = None
AGAIN = " (scripts/release --help says how)"


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbra-release-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def release(self, *args, env=None):
        return subprocess.run([os.path.join(ARGS.source, "scripts", "release"), *args], cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=1200, env=env)


class Arguments(Case):
    def test_refused_before_anything_is_built(self):
        os.makedirs(self.path("full"))
        with open(self.path("full/old.exe"), "w") as f:
            f.write("x")
        with open(self.path("a-file"), "w") as f:
            f.write("x")
        with open(self.path("latin1.txt"), "wb") as f:
            f.write(b"ok\nd\xe9j\xe0\n")
        out = ["--out", "o"]
        cases = [
            ([], "--host is required" + AGAIN),
            (["--host", "x", "--bogus"], "unknown argument --bogus" + AGAIN),
            (["--host", "x", "--chan", "a"] + out, "unknown argument --chan" + AGAIN),
            (["--host", "x", "--channels", "a"], "--out is required" + AGAIN),
            (["--host", "https://downloads.example.test/", "--channels", "a"] + out,
             '--host "https://downloads.example.test/" starts with a scheme: give the host alone '
             "(downloads.example.test); the program puts https:// in front itself."),
            (["--host", "x", "--channels", " , "] + out, "no channels: give --channels LIST or --channels-file FILE"),
            (["--host", "x", "--channels-file", "missing.txt"] + out,
             "cannot read missing.txt: No such file or directory (os error 2)"),
            (["--host", "x", "--channels-file", "latin1.txt"] + out,
             "latin1.txt: the line b'd\\xe9j\\xe0' is not UTF-8"),
            (["--host", "x", "--channels", "a", "--public-key", "k.pub"] + out, "--public-key k.pub: no such file"),
            (["--host", "x", "--channels", "a", "--public-key", "RWTN"] + out,
             "--public-key is not a minisign public key: it holds 3 bytes, expected 42; give the second line of "
             "the minisign .pub file (it starts with RW)."),
            (["--host", "x", "--channels", "a", "--out", "full"],
             "--out full is not a new or empty folder; the release goes into one, so that it holds this run's "
             "copies only"),
            (["--host", "x", "--channels", "a", "--out", "a-file"],
             "--out a-file is not a new or empty folder; the release goes into one, so that it holds this run's "
             "copies only"),
            (["--host", "x", "--channels", "a", "--out", "b/o"],
             "--out must lie outside the build folder b, which is emptied first"),
        ]
        for args, why in cases:
            with self.subTest(args):
                r = self.release(*args, "--build-dir", "b")
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", "release: " + why + "\n"))
                self.assertFalse(os.path.exists(self.path("o")))
                self.assertFalse(os.path.exists(self.path("b")))
        self.assertEqual(os.listdir(self.path("full")), ["old.exe"])

    def test_build_dir_that_is_not_ours_is_refused(self):
        home = self.path("home")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(self.path("precious/sub"))
        with open(self.path("precious/my-notes.txt"), "w") as f:
            f.write("mine")
        with open(self.path("a-file"), "w") as f:
            f.write("x")
        marker = "(it has no .nimbra-release-build file); it is emptied first, so give a new or empty folder"
        source = os.path.realpath(ARGS.source)
        parent = os.path.dirname(source)
        cases = [
            (source, "--build-dir %s is the checkout; the build folder is emptied first, so give a folder of its "
                     "own (the default is build/release)" % source),
            (parent, "--build-dir %s is a folder holding the checkout; the build folder is emptied first, so give "
                     "a folder of its own (the default is build/release)" % parent),
            ("/", "--build-dir / is /; give a folder of its own (the default is build/release)"),
            ("home", "--build-dir home is the home folder; the build folder is emptied first, so give a folder of "
                     "its own (the default is build/release)"),
            ("precious", "--build-dir precious holds my-notes.txt, sub, and is not a build folder that "
                         "scripts/release made " + marker),
            ("a-file", "--build-dir a-file is not a folder"),
        ]
        for build, why in cases:
            with self.subTest(build):
                r = self.release("--host", "x", "--channels", "a", "--out", "o", "--build-dir", build,
                                 env=dict(os.environ, HOME=home))
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", "release: " + why + "\n"))
        self.assertEqual(sorted(os.listdir(self.path("precious"))), ["my-notes.txt", "sub"])
        self.assertEqual(os.listdir(home), [".config"])
        self.assertTrue(os.path.isfile(os.path.join(source, "scripts", "release.py")))

    def test_verify_refusals(self):
        def buildinfo(folder, commit, tree):
            os.makedirs(self.path(folder))
            with open(self.path(folder + "/BUILDINFO"), "w") as f:
                f.write("nimbra-get release for windows-x86_64\ncommit: %s\ntree: %s\nhost: x\n" % (commit, tree))
            with open(self.path(folder + "/SHA256SUMS"), "w") as f:
                f.write("")
        buildinfo("modified", "a" * 40, "modified (1 files differ from the commit: x.cpp)")
        buildinfo("unknown", "b" * 40, "clean")
        buildinfo("no-git", "none (not built from a git checkout; it cannot be rebuilt with --verify)", "clean")
        cases = [
            (["--verify", "nowhere"], 2,
             "cannot read nowhere/BUILDINFO: No such file or directory; give the folder that scripts/release "
             "wrote"),
            (["--verify", "modified", "--host", "x"], 2,
             "--verify and --compare take only their folders: what to build comes from BUILDINFO"
             " (scripts/release --help says how)"),
            (["--verify", "modified"], 1,
             "modified/BUILDINFO says the copies were built from a modified tree (modified (1 files differ from "
             "the commit: x.cpp)): they cannot be rebuilt from the commit alone"),
            (["--verify", "no-git"], 1,
             "no-git/BUILDINFO names no commit (none (not built from a git checkout; it cannot be rebuilt with "
             "--verify)): these copies were not built from git, so they cannot be rebuilt"),
            (["--compare", "nowhere", "unknown"], 2, "nowhere is not a folder"),
        ]
        for args, status, why in cases:
            with self.subTest(args):
                r = self.release(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (status, b"", "release: " + why + "\n"))
        r = self.release("--verify", "unknown")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), "^release: the commit b{40} is not in the checkout .*: fetch it")

    def test_help(self):
        r = self.release("--help")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        text = r.stdout.decode()
        self.assertTrue(text.startswith("Makes the release copies of nimbra-get for one download host"), text)
        for option in ("--host HOST", "--public-key KEY", "--channels LIST", "--channels-file FILE", "--out DIR",
                       "--build-dir DIR", "--staging-host HOST", "--staging-ca PEM", "--verify DIR",
                       "--compare DIR OTHER",
                       "Exit status: 0 done (or identical), 1 a step failed (or a copy differs), 2 wrong arguments."):
            self.assertIn(option, text)


class Channels(Case):
    def test_every_bad_channel_is_named_before_the_windows_build(self):
        # A build folder that an earlier release made is emptied.
        os.makedirs(self.path("b/windows"))
        for name, text in ((".nimbra-release-build", "made by scripts/release\n"), ("windows/old.obj", "x")):
            with open(self.path("b/" + name), "w") as f:
                f.write(text)
        r = self.release("--host", "x", "--channels", "ok,A,a,%s,x\ty" % ("a" * 17), "--out", "o",
                         "--build-dir", "b")
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr.decode(), "".join([
            "release: installing what the build needs (scripts/setup)\n",
            "release: building nimbra-stamp in b/tools\n",
            'release: "A" and "a" are one channel to the program ("a"); give it once\n',
            'nimbra-stamp: bad channel code "aaaaaaaaaaaaaaaaa": it is 17 bytes long; at most 16 fit\n',
            'nimbra-stamp: bad channel code "x\\ty": it holds the control character U+0009; '
            "a code is printable text\n",
            "release: no build made: fix the channels above\n",
        ]))
        self.assertFalse(os.path.exists(self.path("o")))
        self.assertFalse(os.path.exists(self.path("b/windows")))
        self.assertEqual(sorted(os.listdir(self.path("b"))),
                         [".nimbra-release-build", "build-tools.log", "configure-tools.log", "setup.log", "tools"])


class FailedStep(Case):
    def test_output_from_the_first_error_on(self):
        # A cmake that fails the first step, the configure of nimbra-stamp.
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write('#!/bin/sh\ncat "$FAKE_CMAKE_OUTPUT"\nexit 3\n')
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        progress = ["[%d/40] Building CXX object src/a%d.cpp.o" % (i, i) for i in range(1, 30)]
        many = ["line %d" % i for i in range(1, 41)]
        cases = [
            ("configure", ["-- The CXX compiler identification is GNU 12.2.0", "CMake Error at CMakeLists.txt:5:",
                           "  the reason", "", "-- Configuring incomplete, errors occurred!"],
             ["CMake Error at CMakeLists.txt:5:", "  the reason"]),
            ("build", progress + ["FAILED: src/a30.cpp.o", "a30.cpp:1:1: error: the reason"] + progress
             + ["ninja: build stopped: subcommand failed."],
             ["FAILED: src/a30.cpp.o", "a30.cpp:1:1: error: the reason"] + progress
             + ["ninja: build stopped: subcommand failed."]),
            ("no error line", many[:20] + [""] + many[20:], many),
        ]
        for name, output, shown in cases:
            with self.subTest(name):
                with open(self.path("output"), "w") as f:
                    f.write("".join(l + "\n" for l in output))
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                           FAKE_CMAKE_OUTPUT=self.path("output"))
                r = self.release("--host", "x", "--channels", "a", "--out", "o", "--build-dir", "b", env=env)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                log = os.path.join(self.tmp, "b", "configure-tools.log")
                self.assertEqual(r.stderr.decode(), "".join(l + "\n" for l in [
                    "release: installing what the build needs (scripts/setup)",
                    "release: building nimbra-stamp in b/tools",
                    *shown,
                    "release: configuring nimbra-stamp failed with status 3 (the whole output is in %s)" % log,
                ]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
