"""The Windows build's OpenSSL (scripts/lib/openssl_source.py): which Debian
release it builds and how, for tables of what apt lists, what the mirror
serves, what the cache holds and whether the mirror answers; Debian's patches
on a newer upstream tree; and the script itself against a stand-in apt and a
local mirror on 127.0.0.1 (served, not found, no answer, wrong bytes), where
it reuses a cached build without touching any package."""
import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
sys.dont_write_bytecode = True  # the modules under test live in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_apt  # noqa: E402


def lib():
    return fake_apt.scripts_lib(ARGS.source, "openssl_source")[0]


def release(version, names, contents=None):
    o = lib()
    files = []
    for name in names:
        data = (contents or {}).get(name, name.encode())
        files.append(o.SourceFile(name, hashlib.sha256(data).hexdigest(), len(data), version))
    return o.Release(version, tuple(files))


def debian_release(version, contents=None):
    up = version.split("-")[0]
    return release(version, ["openssl_%s.dsc" % version, "openssl_%s.orig.tar.gz" % up,
                             "openssl_%s.orig.tar.gz.asc" % up, "openssl_%s.debian.tar.xz" % version], contents)


V22, V20, V17 = "3.0.22-1~deb12u2", "3.0.20-1~deb12u2", "3.0.17-1~deb12u2"
DOWN = "curl: (7) Failed to connect to deb.example port 80"


class Choose(unittest.TestCase):
    def test_table(self):
        o = lib()
        r22, r20, r17 = debian_release(V22), debian_release(V20), debian_release(V17)
        C, S, M = o.CACHED, o.SERVED, o.MISSING
        fl = "f1a5f1a5"

        def key(rel, patches):
            return o.Plan(rel, patches).key(fl)

        # In each case: what the mirror says of each file (unnamed: not found
        # when online, no answer when offline), the builds in the cache, then
        # what is decided: (release built, patches from, cached, debian-version
        # line), the reasons said with a build, the offline line, the error.
        cases = [
            ("this machine: 3.0.22's tarball only, 3.0.20 whole",
             False, {"openssl_3.0.22.orig.tar.gz": S, "openssl_3.0.22.orig.tar.gz.asc": S,
                     "openssl_3.0.20-1~deb12u2.debian.tar.xz": S}, set(),
             (r22, r20, False, "3.0.20-1~deb12u2 patches on upstream 3.0.22"),
             ["the mirror serves the upstream tarball of OpenSSL 3.0.22-1~deb12u2 but not its Debian files "
              "(openssl_3.0.22-1~deb12u2.dsc, openssl_3.0.22-1~deb12u2.debian.tar.xz)"], "", ""),
            ("the same, built before: reused, nothing said",
             False, {"openssl_3.0.22.orig.tar.gz": C, "openssl_3.0.22.orig.tar.gz.asc": S,
                     "openssl_3.0.20-1~deb12u2.debian.tar.xz": C}, {key(r22, r20)},
             (r22, r20, True, "3.0.20-1~deb12u2 patches on upstream 3.0.22"), None, "", ""),
            ("the newest whole source served",
             False, {n.name: S for n in r22.files}, set(),
             (r22, r22, False, V22), [], "", ""),
            ("the newest not served at all: the next one, whole",
             False, {n.name: S for n in r20.files}, set(),
             (r20, r20, False, V20),
             ["the mirror does not serve the source of OpenSSL 3.0.22-1~deb12u2 (openssl_3.0.22.orig.tar.gz: "
              "not found)"], "", ""),
            ("a tarball and no Debian patches anywhere",
             False, {"openssl_3.0.22.orig.tar.gz": S}, set(),
             (r22, None, False, "none: upstream 3.0.22 without Debian patches"), None, "", ""),
            ("offline, the newest whole source cached: built, nothing asked, nothing said",
             True, {n.name: C for n in r22.files}, set(),
             (r22, r22, False, V22), [], "", ""),
            ("offline, the tarball build cached",
             True, {"openssl_3.0.22.orig.tar.gz": C, "openssl_3.0.20-1~deb12u2.debian.tar.xz": C},
             {key(r22, r20), key(r20, r20)},
             (r22, r20, True, "3.0.20-1~deb12u2 patches on upstream 3.0.22"), None,
             "cannot reach the Debian mirror (%s); using the cached build of OpenSSL 3.0.22 "
             "(3.0.20-1~deb12u2 patches on upstream 3.0.22)" % DOWN, ""),
            ("offline, its sources cached: built from them",
             True, {"openssl_3.0.22.orig.tar.gz": C, "openssl_3.0.20-1~deb12u2.debian.tar.xz": C}, set(),
             (r22, r20, False, "3.0.20-1~deb12u2 patches on upstream 3.0.22"), None,
             "cannot reach the Debian mirror (%s); building OpenSSL 3.0.22 (3.0.20-1~deb12u2 patches on "
             "upstream 3.0.22) from the sources in the cache" % DOWN, ""),
            ("offline, only an older build cached",
             True, {}, {key(r20, r20)},
             (r20, r20, True, V20), None,
             "cannot reach the Debian mirror (%s); using the cached build of OpenSSL 3.0.20 (Debian "
             "3.0.20-1~deb12u2); OpenSSL 3.0.22-1~deb12u2 is newer, but neither its build nor its source is "
             "in the cache" % DOWN, ""),
            ("offline, only a build made with other options (the old cache): not used",
             True, {}, {"openssl-mingw64-3.0.20-1~deb12u2-0d541ce7"}, None, None, "",
             "cannot reach the Debian mirror (%s), and the cache holds neither a build nor the source of "
             "OpenSSL 3.0.22-1~deb12u2" % DOWN),
            ("nothing served",
             False, {}, set(), None, None, "",
             "the mirror serves the source of no OpenSSL release that apt lists (3.0.22-1~deb12u2, "
             "3.0.20-1~deb12u2, 3.0.17-1~deb12u2)"),
        ]
        for what, offline, states, builds, want, why, said, error in cases:
            with self.subTest(what):
                asked = []

                def status(f):
                    asked.append(f.name)
                    default = o.Unreachable(DOWN) if offline else M
                    return states.get(f.name, default)

                d = o.choose([r17, r22, r20], status, builds, fl)
                self.assertEqual(d.error, error)
                self.assertEqual(d.offline, said)
                if want is None:
                    self.assertIsNone(d.plan)
                    continue
                rel, patches, cached, line = want
                self.assertEqual((d.plan.release, d.plan.patches, d.cached, d.plan.debian_text()),
                                 (rel, patches, cached, line))
                self.assertEqual(d.folder, d.plan.key(fl) if cached else "")
                if why is not None:
                    self.assertEqual(d.why, why)
                if offline and not said:
                    self.assertTrue(all(states.get(n) == C for n in asked), asked)

    def test_without_apt_the_newest_cached_build(self):
        o = lib()
        mine = o.flavour()
        records = {
            "a": {"openssl-version": "3.0.20", "openssl-debian": V20, "openssl-source": "Debian source package",
                  "openssl-configure-hash": mine},
            "b": {"openssl-version": "3.0.22", "openssl-debian": "3.0.20-1~deb12u2 patches on upstream 3.0.22",
                  "openssl-source": "upstream tarball", "openssl-configure-hash": mine},
            "c": {"openssl-version": "3.0.23", "openssl-debian": "3.0.23-1", "openssl-configure-hash": "0d541ce7"},
        }
        d = o.choose_from_builds(records, "apt-get update failed: no network")
        self.assertEqual((d.cached, d.folder, d.offline), (True, "b", "apt-get update failed: no network; using the "
                         "cached build of OpenSSL 3.0.22 (3.0.20-1~deb12u2 patches on upstream 3.0.22)"))
        d = o.choose_from_builds({"c": records["c"]}, "no index")
        self.assertEqual(d.error, "no index, and the cache holds no build of OpenSSL for mingw64")


# An upstream tree whose release already has some of the older Debian
# release's fixes, in its own way, and the older release's patches.
TREE = {
    "CHANGES.md": "### Changes between 9.9.8 and 9.9.9\n * IV fix ([CVE-2026-1001])\n * Parser fix ([CVE-2026-1002])\n",
    "README": "Example library\n===============\n\nBuild it with make.\n",
    "src/cipher.c": ("static int cipher(struct ctx *ctx, const char *in, size_t inl)\n{\n"
                     "    if (inl > ctx->room) {\n        raise(TOO_SMALL);\n        return 0;\n    }\n\n"
                     "    if (!ctx->key_set || !update_iv(ctx)) {\n        raise(FAILED);\n        return 0;\n    }\n\n"
                     "    if (!generic(ctx, in, inl)) {\n        raise(FAILED);\n        return 0;\n    }\n"
                     "    return 1;\n}\n"),
    "src/util.c": "int setup(void)\n{\n    int limit = 64;\n    prepare(limit);\n    return limit;\n}\n",
    "src/old.c": "void run(void)\n{\n    start();\n    middle();\n    finish();\n}\n",
    "src/fuzzy.c": "a\nb changed\nc\nd\ne\nf\ng\n",
    "tests/cases.txt": "case 1\ncase 2\ncase 3\n",
}
PATCHES = [
    ("local-tweak.patch", "Subject: Debian's note\n---\n"
     "--- a/README\n+++ b/README\n@@ -2,3 +2,4 @@\n ===============\n \n Build it with make.\n"
     "+Debian: see debian/README.\n"),
    # Upstream put this fix in already; plain patch would add the block a
    # second time below the first, where the context matches again.
    ("Apply-the-iv.patch", "Subject: Apply the buffered IV\n\nFixes CVE-2026-1001\n---\n"
     "--- a/src/cipher.c\n+++ b/src/cipher.c\n@@ -5,6 +5,11 @@\n         return 0;\n     }\n \n"
     "+    if (!ctx->key_set || !update_iv(ctx)) {\n+        raise(FAILED);\n+        return 0;\n+    }\n+\n"
     "     if (!generic(ctx, in, inl)) {\n         raise(FAILED);\n         return 0;\n"),
    ("fix-and-test.patch", "Subject: Raise the limit, with a test\n---\n"
     "--- a/src/util.c\n+++ b/src/util.c\n@@ -1,6 +1,6 @@\n int setup(void)\n {\n-    int limit = 32;\n"
     "+    int limit = 64;\n     prepare(limit);\n     return limit;\n }\n"
     "--- a/tests/cases.txt\n+++ b/tests/cases.txt\n@@ -1,3 +1,4 @@\n case 1\n case 2\n case three\n+case 4\n"),
    # Applies only with fuzz: its outer context line differs.
    ("fuzzy.patch", "Subject: Parser fix\n\nCVE-2026-1002\n---\n"
     "--- a/src/fuzzy.c\n+++ b/src/fuzzy.c\n@@ -2,6 +2,7 @@\n b\n c\n d\n+X\n e\n f\n g\n"),
    ("gone.patch", "Subject: Something this release does not have\n\nFixes CVE-2026-1003.\n---\n"
     "--- a/src/fuzzy.c\n+++ b/src/fuzzy.c\n@@ -1,3 +1,4 @@\n nothing\n like\n this\n+Y\n"),
    ("reverted.patch", "Subject: Drop legacy()\n---\n"
     "--- a/src/old.c\n+++ b/src/old.c\n@@ -1,7 +1,6 @@\n void run(void)\n {\n     start();\n-    legacy();\n"
     "     middle();\n     finish();\n }\n"),
]


class Patches(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbra-patches-test-")
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = os.path.join(self.work, "tree")
        self.patches = os.path.join(self.work, "patches")
        os.makedirs(self.patches)
        for name, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(self.tree, name)), exist_ok=True)
            with open(os.path.join(self.tree, name), "w") as f:
                f.write(text)
        for name, text in PATCHES:
            with open(os.path.join(self.patches, name), "w") as f:
                f.write(text)

    def read(self, name):
        with open(os.path.join(self.tree, name)) as f:
            return f.read()

    def test_series_on_a_newer_tree(self):
        o = lib()
        # What plain patch would do with the two hard ones.
        for name in ("Apply-the-iv.patch", "fuzzy.patch"):
            r = subprocess.run(["patch", "-p1", "--batch", "--forward", "--dry-run", "-i",
                                os.path.join(self.patches, name)], cwd=self.tree, capture_output=True)
            self.assertEqual(r.returncode, 0, name)

        results = o.apply_series(self.tree, self.patches, [n for n, _ in PATCHES], "9.9.9")
        self.assertEqual([(r[0], r[1]) for r in results], [
            ("local-tweak.patch", o.APPLIED), ("Apply-the-iv.patch", o.ALREADY_IN),
            ("fix-and-test.patch", o.PARTLY_IN), ("fuzzy.patch", o.NO_FIT), ("gone.patch", o.NO_FIT),
            ("reverted.patch", o.ALREADY_IN)])
        self.assertEqual(self.read("README"), TREE["README"] + "Debian: see debian/README.\n")
        for name in TREE:
            if name != "README":
                self.assertEqual(self.read(name), TREE[name], name)
        left = [f for _, _, files in os.walk(self.tree) for f in files if f.endswith((".orig", ".rej"))]
        self.assertEqual(left, [])

        r22 = release("9.9.9-1", ["openssl_9.9.9.orig.tar.gz"])
        r21 = release("9.9.8-1", ["openssl_9.9.8-1.debian.tar.xz"])
        self.assertEqual(o.patch_summary(o.Plan(r22, r21), results),
                         "OpenSSL 9.9.9 from its upstream tarball with the Debian patches of 9.9.8-1 (1 of 6 applied; "
                         "skipped: Apply-the-iv.patch (already in 9.9.9), fix-and-test.patch (partly in 9.9.9 "
                         "already), fuzzy.patch (does not apply; CVE-2026-1002 in 9.9.9's CHANGES.md), gone.patch "
                         "(does not apply; CVE-2026-1003 NOT in 9.9.9's CHANGES.md), reverted.patch (already in "
                         "9.9.9))")
        self.assertEqual(o.unlisted_fixes(results, "9.9.9"), [
            "gone.patch fixes CVE-2026-1003, which OpenSSL 9.9.9's CHANGES.md does not name: check that 9.9.9 "
            "has the fix"])

    def test_record(self):
        o = lib()
        r22, r20 = debian_release(V22), debian_release(V20)
        plan = o.Plan(r22, r20)
        results = [("a.patch", o.APPLIED, [], "a.patch"), ("b.patch", o.ALREADY_IN, [], "b.patch (already in 3.0.22)")]
        text = o.record_lines(plan, "f1a5f1a5", plan.files(), results, 1787660061, "OpenSSL 3.0.22 25 Aug 2026",
                              [("gcc-mingw-w64-x86-64-posix", "12.2.0-14")], [("libssl.a", "ab" * 32)])
        for line in text.splitlines():
            self.assertRegex(line, r"^[a-z0-9][a-z0-9.+-]*: \S")
        rec = o.read_record(text)
        self.assertEqual(len(rec), len(text.splitlines()), "a key given twice")
        want = {
            "openssl-version": "3.0.22", "openssl-version-text": "OpenSSL 3.0.22 25 Aug 2026",
            "openssl-debian": "3.0.20-1~deb12u2 patches on upstream 3.0.22",
            "openssl-source-1": "openssl_3.0.22.orig.tar.gz sha256:" + r22.orig.sha256,
            "openssl-source-2": "openssl_3.0.20-1~deb12u2.debian.tar.xz sha256:" + r20.debian.sha256,
            "openssl-debian-patches": "3.0.20-1~deb12u2: 1 of 2 applied",
            "openssl-debian-patches-applied": "a.patch",
            "openssl-debian-patches-skipped": "b.patch (already in 3.0.22)",
            "openssl-configure-hash": "f1a5f1a5", "openssl-source-date-epoch": "1787660061",
            "openssl-toolchain-gcc-mingw-w64-x86-64-posix": "12.2.0-14", "openssl-sha256-libssl.a": "ab" * 32}
        self.assertEqual({k: rec.get(k) for k in want}, want)
        self.assertNotIn("openssl-source-3", rec)


class Mirror(http.server.BaseHTTPRequestHandler):
    files = {}   # path -> bytes; a path mapped to an int answers that status

    def answer(self, body):
        data = self.files.get(self.path)
        if data is None or isinstance(data, int):
            self.send_response(data or 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def log_message(self, *args):
        pass


class Script(unittest.TestCase):
    """scripts/build-openssl-mingw with a stand-in apt that lists 3.0.22 and
    3.0.20, whose files a local mirror serves (3.0.22's Debian files not)."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbra-openssl-test-")
        self.addCleanup(shutil.rmtree, self.work)
        # These tests ask a mirror of their own, on this machine; scripts/test
        # sets NIMBRA_OFFLINE for everything else.
        offline = os.environ.pop("NIMBRA_OFFLINE", None)
        if offline is not None:
            self.addCleanup(os.environ.__setitem__, "NIMBRA_OFFLINE", offline)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Mirror)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        # A port that refuses: bound, never listening.
        self.refuser = socket.socket()
        self.refuser.bind(("127.0.0.1", 0))
        self.addCleanup(self.refuser.close)
        self.bin = os.path.join(self.work, "bin")
        fake_apt.install(self.bin)
        self.cache = os.path.join(self.work, "cache")
        self.contents = {}
        for version in (V22, V20):
            for f in debian_release(version).files:
                self.contents[f.name] = ("%s of the test mirror\n" % f.name).encode()
        self.r22, self.r20 = debian_release(V22, self.contents), debian_release(V20, self.contents)
        Mirror.files = {"/pool/" + n: data for n, data in self.contents.items()
                        if n not in ("openssl_3.0.22-1~deb12u2.dsc", "openssl_3.0.22-1~deb12u2.debian.tar.xz")}

    def state(self, port):
        showsrc, uris = [], {}
        for rel in (self.r22, self.r20):
            showsrc.append("Package: openssl\nVersion: %s\nChecksums-Sha256:\n%s\n" % (rel.version, "".join(
                " %s %d %s\n" % (f.sha256, f.size, f.name) for f in rel.files)))
            uris[rel.version] = "".join("'http://127.0.0.1:%d/pool/%s' %s %d SHA256:%s\n" % (port, f.name, f.name,
                                                                                            f.size, f.sha256)
                                        for f in rel.files)
        return {"installed": {"libssl3": ["3.0.99-1", "openssl", "3.0.99-1"]}, "showsrc": "\n".join(showsrc),
                "uris": uris}

    def run_script(self, *args, online=True):
        port = self.server.server_address[1] if online else self.refuser.getsockname()[1]
        state, log = os.path.join(self.work, "state.json"), os.path.join(self.work, "log")
        with open(state, "w") as f:
            json.dump(self.state(port), f)
        open(log, "w").close()
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], FAKE_APT_STATE=state,
                   FAKE_APT_LOG=log, NIMBRA_CACHE=self.cache, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        env.pop("http_proxy", None)
        r = subprocess.run([os.path.join(ARGS.source, "scripts", "build-openssl-mingw"), *args], env=env,
                           capture_output=True, text=True, timeout=120)
        with open(log) as f:
            calls = [json.loads(line) for line in f]
        return r, calls

    def cached_build(self, plan):
        """A complete build in the cache, as the script leaves one."""
        o = lib()
        name = plan.key(o.flavour())
        folder = os.path.join(self.cache, name)
        os.makedirs(os.path.join(folder, "lib"))
        for f, text in (("lib/libssl.a", "!<arch>\n"), ("lib/libcrypto.a", "!<arch>\n"),
                        ("debian-version", plan.debian_text() + "\n"),
                        ("nimbra-openssl.txt", "openssl-version: %s\n" % plan.release.upstream)):
            with open(os.path.join(folder, f), "w") as out:
                out.write(text)
        return name

    def test_reuses_its_build_and_touches_no_package(self):
        o = lib()
        name = self.cached_build(o.Plan(self.r22, self.r20))
        r, calls = self.run_script()
        link = os.path.join(self.cache, "openssl-mingw64")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "setup: %s -> %s\n" % (link, name))
        self.assertEqual(os.readlink(link), name)
        # The machine's libssl3 (3.0.99, newer than anything served) is never
        # looked at, let alone changed: apt is only asked about sources.
        for call in calls:
            self.assertTrue(call[:2] == ["apt-cache", "showsrc"] or
                            (call[0] == "apt-get" and "--print-uris" in call), call)

        r, _ = self.run_script()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

        r, _ = self.run_script(online=False)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^setup: cannot reach the Debian mirror \(curl: \(7\) [^\n]*127\.0\.0\.1[^\n]*\); "
                                   r"using the cached build of OpenSSL 3\.0\.22 \(3\.0\.20-1~deb12u2 patches on "
                                   r"upstream 3\.0\.22\)\n$")

    def test_offline_with_the_newest_whole_source_says_nothing(self):
        o = lib()
        os.makedirs(os.path.join(self.cache, "sources"))
        for f in self.r22.files:
            with open(os.path.join(self.cache, "sources", f.name), "wb") as out:
                out.write(self.contents[f.name])
        name = self.cached_build(o.Plan(self.r22, self.r22))
        os.symlink(name, os.path.join(self.cache, "openssl-mingw64"))
        r, _ = self.run_script(online=False)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_fetch_only_checks_the_cache_and_the_mirror(self):
        store = os.path.join(self.cache, "sources")
        os.makedirs(store)
        orig = os.path.join(store, "openssl_3.0.22.orig.tar.gz")
        with open(orig, "wb") as f:
            f.write(b"a truncated download")
        r, _ = self.run_script("--fetch-only")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
                         "setup: the cached openssl_3.0.22.orig.tar.gz does not match the SHA256 of apt's Sources "
                         "index; it is fetched again\n"
                         "setup: fetched openssl_3.0.22.orig.tar.gz into %s\n"
                         "setup: fetched openssl_3.0.20-1~deb12u2.debian.tar.xz into %s\n"
                         "setup: the sources of OpenSSL 3.0.22 (3.0.20-1~deb12u2 patches on upstream 3.0.22) are in "
                         "%s\n" % (store, store, store))
        for name in ("openssl_3.0.22.orig.tar.gz", "openssl_3.0.20-1~deb12u2.debian.tar.xz"):
            with open(os.path.join(store, name), "rb") as f:
                self.assertEqual(f.read(), self.contents[name])

        # The mirror's bytes are checked too, and a bad file is not kept.
        os.unlink(orig)
        Mirror.files["/pool/openssl_3.0.22.orig.tar.gz"] = b"something else"
        r, _ = self.run_script("--fetch-only")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "setup: openssl_3.0.22.orig.tar.gz from the mirror has SHA256 %s, but apt's "
                                   "Sources index says %s\n" % (hashlib.sha256(b"something else").hexdigest(),
                                                                self.r22.orig.sha256))
        self.assertEqual(sorted(os.listdir(store)), ["openssl_3.0.20-1~deb12u2.debian.tar.xz"])

    def test_status_of_a_file(self):
        o = lib()
        Mirror.files["/pool/broken"] = 503
        sys.path.insert(0, os.path.join(ARGS.source, "scripts", "lib"))
        port = self.server.server_address[1]
        cases = [("openssl_3.0.20-1~deb12u2.dsc", port, o.SERVED),
                 ("openssl_3.0.22-1~deb12u2.dsc", port, o.MISSING),
                 ("broken", port, "Unreachable: it answered HTTP 503 for http://127.0.0.1:%d/pool/broken" % port),
                 ("openssl_3.0.20-1~deb12u2.dsc", self.refuser.getsockname()[1], "Unreachable: curl: (7)")]
        for name, at, want in cases:
            with self.subTest(name=name, port=at):
                f = o.SourceFile(name, "00" * 32, 1, V20)
                mirror = o.Mirror(os.path.join(self.work, "empty"))
                mirror.env = dict(mirror.env, no_proxy="127.0.0.1")
                mirror.uris[V20] = {name: ("http://127.0.0.1:%d/pool/%s" % (at, name), f.sha256)}
                got = mirror(f)
                if isinstance(got, o.Unreachable):
                    got = "Unreachable: " + got.reason
                    self.assertTrue(got.startswith(want), got)
                    # Not asked again once it did not answer.
                    other = o.SourceFile("other", "11" * 32, 1, V20)
                    self.assertIs(mirror(other), mirror.down)
                else:
                    self.assertEqual(got, want)
        # NIMBRA_OFFLINE: a file the mirror serves is not asked for at all.
        os.environ["NIMBRA_OFFLINE"] = "1"
        self.addCleanup(os.environ.pop, "NIMBRA_OFFLINE")
        mirror = o.Mirror(os.path.join(self.work, "empty"))
        mirror.uris[V20] = {"openssl_3.0.20-1~deb12u2.dsc": ("http://127.0.0.1:%d/pool/x" % port, "00" * 32)}
        got = mirror(o.SourceFile("openssl_3.0.20-1~deb12u2.dsc", "00" * 32, 1, V20))
        self.assertEqual(got, o.Unreachable("not asked: NIMBRA_OFFLINE is set"))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
