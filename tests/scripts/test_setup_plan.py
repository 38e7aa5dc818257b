"""Set-up's package step (scripts/lib/setup_plan.py): which packages it asks
apt for at which versions, how it reads apt's simulation, and, run against a
stand-in apt, that it never touches an installed package: a machine whose
libssl3 is newer than anything else keeps it."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
sys.dont_write_bytecode = True  # the modules under test live in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_apt  # noqa: E402


def lib():
    return fake_apt.scripts_lib(ARGS.source, "debver", "setup_plan")


class Versions(unittest.TestCase):
    """debver.compare against dpkg itself."""
    PAIRS = [
        ("3.0.22-1~deb12u2", "3.0.20-1~deb12u2"), ("3.0.20-1~deb12u2", "3.0.20-1"),
        ("3.0.20-1~deb12u1", "3.0.20-1~deb12u2"), ("1:1.2.13", "1.9"), ("1.0", "1.0-0"),
        ("1.0~rc1", "1.0"), ("1.0a", "1.0"), ("1.0+b1", "1.0"), ("1.0.10", "1.0.9"),
        ("1.0-1+b1", "1.0-1"), ("2.0", "2.0"), ("1.001", "1.1"), ("1.0-1.1", "1.0-1a"),
        ("8.0~repack-4", "8.0-1"), ("3.11.2-1+b1", "3.11.2-1"), ("1.2.3~~", "1.2.3~"),
    ]

    def test_order_is_dpkg_order(self):
        debver, _ = lib()
        for a, b in self.PAIRS:
            for x, y in ((a, b), (b, a)):
                dpkg = {0: "lt", 1: "eq", 2: "gt"}
                want = next(r for r in ("lt", "eq", "gt")
                            if subprocess.run(["dpkg", "--compare-versions", x, r, y]).returncode == 0)
                got = dpkg[debver.compare(x, y) + 1]
                self.assertEqual(got, want, "%s vs %s" % (x, y))

    def test_parts(self):
        debver, _ = lib()
        for version, upstream in (("3.0.22-1~deb12u2", "3.0.22"), ("1:1.2.13.dfsg-1", "1.2.13.dfsg"),
                                  ("8.0~repack-4", "8.0~repack"), ("1.2", "1.2"), ("2:1.0-2-3", "1.0-2")):
            self.assertEqual(debver.upstream(version), upstream, version)


class Plan(unittest.TestCase):
    def test_missing_packages_follow_installed_siblings(self):
        _, sp = lib()
        I, C = sp.Installed, sp.Candidate
        ssl = [C("3.0.22-1~deb12u2", "openssl", "3.0.22-1~deb12u2"), C("3.0.20-1~deb12u2", "openssl", "3.0.20-1~deb12u2")]
        cases = [
            # (what, installed, missing, available, [(name, version, because)])
            ("libssl-dev at the installed libssl3's version, not apt's newer candidate",
             {"libssl3": I("3.0.20-1~deb12u2", "openssl", "3.0.20-1~deb12u2")},
             ["libssl-dev"], {"libssl-dev": ssl},
             [("libssl-dev", "3.0.20-1~deb12u2", "the version of the installed libssl3")]),
            ("libssl3 newer than anything apt has: apt's choice, and the simulation decides",
             {"libssl3": I("3.0.99-1", "openssl", "3.0.99-1")},
             ["libssl-dev"], {"libssl-dev": ssl},
             [("libssl-dev", None, "apt has no libssl-dev of openssl 3.0.99-1, the source of the installed libssl3")]),
            ("nothing of the source installed: apt's candidate",
             {"zlib1g": I("1:1.2.13.dfsg-1", "zlib", "1:1.2.13.dfsg-1")},
             ["libssl-dev", "openssl"], {"libssl-dev": ssl, "openssl": ssl},
             [("libssl-dev", None, ""), ("openssl", None, "")]),
            ("a binNMU: matched by the source version",
             {"python3-minimal": I("3.11.2-1+b1", "python3-defaults", "3.11.2-1")},
             ["python3"], {"python3": [C("3.11.4-1", "python3-defaults", "3.11.4-1"),
                                       C("3.11.2-1+b1", "python3-defaults", "3.11.2-1")]},
             [("python3", "3.11.2-1+b1", "the version of the installed python3-minimal")]),
            ("siblings at two versions: the newer one that apt has",
             {"openssl": I("3.0.17-1~deb12u2", "openssl", "3.0.17-1~deb12u2"),
              "libssl3": I("3.0.20-1~deb12u2", "openssl", "3.0.20-1~deb12u2")},
             ["libssl-dev"], {"libssl-dev": ssl + [C("3.0.17-1~deb12u2", "openssl", "3.0.17-1~deb12u2")]},
             [("libssl-dev", "3.0.20-1~deb12u2", "the version of the installed libssl3")]),
        ]
        for what, installed, missing, available, want in cases:
            with self.subTest(what):
                got = sp.plan_install(missing, installed, available)
                self.assertEqual([tuple(p) for p in got], want)

    def test_simulation(self):
        _, sp = lib()
        # apt-get install -s as apt 2.6 prints it (taken from a real run).
        text = ("NOTE: This is only a simulation!\n"
                "Remv libssl-dev [3.0.20-1~deb12u2]\n"
                "Inst libssl3 [3.0.20-1~deb12u2] (3.0.17-1~deb12u2 Debian:12-updates/oldstable-updates [amd64])\n"
                "Inst libpq5 [15.18-0+deb12u1] (15.20-0+deb12u1 Debian-Security:12/oldstable-security [amd64])\n"
                "Inst nginx-light (1.22.1-9+deb12u2 Debian:12.12/oldstable [amd64])\n"
                "Inst zlib1g-dev (1:1.2.13.dfsg-1 Debian:12.12/oldstable [amd64]) []\n"
                "Inst curl [7.88.1-10+deb12u14] (7.88.1-10+deb12u14 Debian:12.12/oldstable [amd64])\n"
                "Purg oldthing\n"
                "Conf libssl3 (3.0.17-1~deb12u2 Debian:12-updates/oldstable-updates [amd64])\n"
                "Conf nginx-light (1.22.1-9+deb12u2 Debian:12.12/oldstable [amd64])\n")
        new, changes = sp.read_simulation(text)
        self.assertEqual(new, [("nginx-light", "1.22.1-9+deb12u2"), ("zlib1g-dev", "1:1.2.13.dfsg-1")])
        self.assertEqual([tuple(c) for c in changes], [
            ("libssl-dev", "3.0.20-1~deb12u2", None, "removal"),
            ("libssl3", "3.0.20-1~deb12u2", "3.0.17-1~deb12u2", "downgrade"),
            ("libpq5", "15.18-0+deb12u1", "15.20-0+deb12u1", "upgrade"),
            ("curl", "7.88.1-10+deb12u14", "7.88.1-10+deb12u14", "reinstall"),
            ("oldthing", "?", None, "removal")])


class Run(unittest.TestCase):
    """setup_plan.py against a stand-in apt that logs every call."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbra-setup-plan-test-")
        self.addCleanup(shutil.rmtree, self.work)
        self.bin = os.path.join(self.work, "bin")
        fake_apt.install(self.bin)
        self.state = os.path.join(self.work, "state.json")
        self.log = os.path.join(self.work, "log")

    def run_plan(self, state, *wanted):
        with open(self.state, "w") as f:
            json.dump(state, f)
        open(self.log, "w").close()
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], FAKE_APT_STATE=self.state,
                   FAKE_APT_LOG=self.log)
        env.pop("NIMBRA_APT_UPDATED", None)
        if os.geteuid() != 0:
            self.skipTest("the package step runs apt as root (sudo otherwise)")
        planner = os.path.join(ARGS.source, "scripts", "lib", "setup_plan.py")
        r = subprocess.run([sys.executable, "-B", planner, *wanted], env=env, capture_output=True, text=True,
                           timeout=60)
        with open(self.log) as f:
            calls = [json.loads(line) for line in f]
        with open(self.state) as f:
            after = json.load(f)
        return r, calls, after

    @staticmethod
    def apt_runs(calls):
        return [c for c in calls if c[0] == "apt-get" and "-s" not in c and "source" not in c]

    NEWER = {"libssl3": ["3.0.99-1", "openssl", "3.0.99-1"], "curl": ["7.88.1-10", "curl", "7.88.1-10"]}

    def test_libssl3_newer_than_apt_offers_stays_when_apt_has_its_sibling(self):
        state = {"installed": dict(self.NEWER),
                 "available": {"libssl-dev": [["3.0.99-1", "openssl"], ["3.0.20-1~deb12u2", "openssl"]],
                               "nginx-light": [["1.22.1-9", "nginx"]]},
                 "candidate": {"nginx-light": "1.22.1-9"},
                 "simulation": "Inst libssl-dev (3.0.99-1 local [amd64])\nInst nginx-light (1.22.1-9 Debian:12 [amd64])\n"
                               "Inst nginx-common (1.22.1-9 Debian:12 [amd64])\n"}
        r, calls, after = self.run_plan(state, "curl", "libssl-dev", "nginx-light")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout,
                         "setup: refreshing apt's package lists (apt-get update), to install libssl-dev nginx-light\n"
                         "setup: installing libssl-dev 3.0.99-1 (the version of the installed libssl3), "
                         "nginx-light 1.22.1-9, and 1 package they need: nginx-common 1.22.1-9\n")
        self.assertEqual(self.apt_runs(calls), [
            ["apt-get", "update", "-q"],
            ["apt-get", "install", "-y", "-q", "--no-install-recommends", "libssl-dev=3.0.99-1", "nginx-light"]])
        self.assertEqual(after["installed"]["libssl3"], ["3.0.99-1", "openssl", "3.0.99-1"])

    def test_libssl3_newer_than_apt_offers_is_never_moved(self):
        state = {"installed": dict(self.NEWER),
                 "available": {"libssl-dev": [["3.0.22-1~deb12u2", "openssl"], ["3.0.20-1~deb12u2", "openssl"]]},
                 "simulation": "Inst libssl3 [3.0.99-1] (3.0.22-1~deb12u2 Debian-Security:12 [amd64])\n"
                               "Inst libssl-dev (3.0.22-1~deb12u2 Debian-Security:12 [amd64])\n"
                               "Remv libfoo-dev [2.0-1]\n"}
        r, calls, after = self.run_plan(state, "libssl-dev", "curl")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "setup: installing libssl-dev would change packages that are already installed:\n"
                         "  libssl3     3.0.99-1 -> 3.0.22-1~deb12u2 (downgrade)\n"
                         "  libfoo-dev  2.0-1 (removal)\n"
                         "setup: set-up never upgrades, downgrades or removes an installed package; nothing was "
                         "installed.\n"
                         "  To go on, either make those changes yourself (apt-get install libssl3=3.0.22-1~deb12u2; "
                         "apt-get remove libfoo-dev) and run scripts/setup again,\n"
                         "  or install libssl-dev yourself at versions that fit what is installed.\n")
        self.assertEqual(self.apt_runs(calls), [["apt-get", "update", "-q"]])
        self.assertEqual(after["installed"], self.NEWER)

    def test_nothing_missing_runs_no_apt(self):
        r, calls, _ = self.run_plan({"installed": dict(self.NEWER)}, "curl", "libssl3")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(sorted({c[0] for c in calls}), ["dpkg", "dpkg-query"])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
