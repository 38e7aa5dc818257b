"""Whole runs of a program built with an installer key: only installers whose
manifest entry carries a valid minisign signature by that key are moved into
place and run. Signatures are made here with Debian's minisign."""
import base64
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402
import test_bootstrap as tb  # noqa: E402
from test_bootstrap import LOGO, MANIFEST, Progress, json_reply  # noqa: E402

T: harness.Target = None
ARGS = None
SITE: harness.Site = None
SIGNED_EXE = None   # the program built with the test key
KEY = None          # that key's minisign secret key file (no password)


def minisign(*args):
    return subprocess.run(["minisign", *args], check=True, capture_output=True, stdin=subprocess.DEVNULL)


def key_id(pub):
    with open(pub) as f:
        return f.readline().split()[-1]


class Signer:
    def __init__(self, folder):
        self.folder = folder
        self.n = 0

    def sign(self, data, key=None, legacy=False, comment=None, name="nimbra-setup.exe"):
        """The text of a .minisig file for data saved as `name` (minisign's
        default trusted comment names it)."""
        self.n += 1
        path = os.path.join(self.folder, f"signed-{self.n}", name)
        os.makedirs(os.path.dirname(path))
        harness.write_bytes(path, data)
        args = ["-S", "-s", key or KEY, "-m", path]
        if legacy:
            args.append("-l")
        if comment:
            args += ["-t", comment]
        minisign(*args)
        with open(path + ".minisig") as f:
            return f.read()


def b64(text):
    return base64.b64encode(text.encode()).decode()


class SignedInstallers(tb.BootstrapCase):
    program = None  # set from SIGNED_EXE before the tests run

    def setUp(self):
        type(self).program = SIGNED_EXE
        super().setUp()
        self.signer = Signer(self.tmp.path)
        self.other_key = os.path.join(self.tmp.path, "other.key")
        minisign("-G", "-W", "-p", os.path.join(self.tmp.path, "other.pub"), "-s", self.other_key)
        self.key_id = key_id(KEY[:-len(".key")] + ".pub")
        self.other_id = key_id(os.path.join(self.tmp.path, "other.pub"))

    def entry(self, signature):
        return {"url": "./nimbra-setup.exe", "signature": signature}

    def test_signatures(self):
        good = self.signer.sign(self.installer)
        tampered = self.installer[:-1] + bytes([self.installer[-1] ^ 1])
        lines = good.splitlines(keepends=True)
        comment_changed = "".join(lines[:2] + [lines[2].rstrip("\n") + " (edited)\n"] + lines[3:])
        checked = f"[nimbra-get] 安装包签名已验证: 公钥 {self.key_id}\n"
        address = self.default_installer_address()
        invalid = "安装包签名无效: "
        # name, manifest entry, installer served, failure (None: runs), fails before the download
        cases = [
            ("ED, base64 of the file text", self.entry(b64(good)), self.installer, None, False),
            ("legacy Ed", self.entry(b64(self.signer.sign(self.installer, legacy=True))), self.installer, None,
             False),
            ("plain text form", self.entry(good), self.installer, None, False),
            ("installer tampered", self.entry(b64(good)), tampered, invalid + "signature does not match the file",
             False),
            ("legacy, installer tampered", self.entry(b64(self.signer.sign(self.installer, legacy=True))), tampered,
             invalid + "signature does not match the file", False),
            ("signature of another file", self.entry(b64(self.signer.sign(b"another file"))), self.installer,
             invalid + "signature does not match the file", False),
            ("trusted comment tampered", self.entry(b64(comment_changed)), self.installer,
             invalid + "trusted comment signature does not match", False),
            ("another key", self.entry(b64(self.signer.sign(self.installer, key=self.other_key))), self.installer,
             invalid + f"signed by key {self.other_id}, expected key {self.key_id}", True),
            ("broken base64", self.entry(b64(good)[:-3] + "*=="), self.installer,
             invalid + "not a minisign signature: ", True),
            # The trusted comment names the file: the same bytes signed as
            # another file are not this installer.
            ("signed as another file", self.entry(b64(self.signer.sign(self.installer, name="other-setup.exe"))),
             self.installer, invalid + 'the signature is for file "other-setup.exe", not for "nimbra-setup.exe"',
             False),
            ("legacy, signed as another file",
             self.entry(b64(self.signer.sign(self.installer, legacy=True, name="nimbra-setup.exe.bak"))),
             self.installer, invalid + 'the signature is for file "nimbra-setup.exe.bak", not for "nimbra-setup.exe"',
             False),
            # A comment of the vendor's own that names no file is not held
            # against the installer.
            ("trusted comment without a file name",
             self.entry(b64(self.signer.sign(self.installer, comment="nimbra 1.2.3 release"))), self.installer, None,
             False),
            ("string entry", "./nimbra-setup.exe", self.installer, f"安装包缺少签名: {address}", True),
            ("object without signature", {"url": "./nimbra-setup.exe"}, self.installer, f"安装包缺少签名: {address}",
             True),
        ]
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        for name, entry, served, failure, early in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                harness.write_bytes(dest, b"earlier installer")
                if os.path.exists(side):
                    os.remove(side)
                self.serve(MANIFEST, json_reply({"version": "1.2.3", "platforms": {"windows-x86_64": entry}}))
                self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(served))
                with tb.SITE.main.lock:
                    tb.SITE.main.requests.clear()
                r = self.run_exe()
                head = [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(address)]
                if failure is None:
                    lines = self.installer_lines()
                    self.check(r, [*head, *lines[:2], checked, *lines[2:], "[nimbra-get] 安装程序已结束。\n"], "", 0)
                    self.assertEqual(harness.read_bytes(dest), self.installer)
                    continue
                self.assertTrue(r.err_text.startswith(self.report(failure)[:-len("\n按回车退出…\n")]), r.err_text)
                self.assertTrue(r.err_text.endswith("\n按回车退出…\n"), r.err_text)
                self.assertEqual(r.rc, 1)
                if early:
                    self.check(r, head, r.err_text, 1)
                    self.assertNotIn("/nimbra/setup/nimbra-setup.exe", tb.SITE.main.paths())
                    self.assertFalse(os.path.exists(side))
                else:
                    path = self.native("bootstrap-cache", "nimbra-setup.exe")
                    self.check(r, [*head, f"[nimbra-get] 下载到 {path}\n", Progress(len(served))], r.err_text, 1)
                    self.assertEqual(harness.read_bytes(side), served)
                self.assertEqual(harness.read_bytes(dest), b"earlier installer")


def setUpModule():
    # The shared helpers of test_bootstrap read its own globals.
    tb.T, tb.ARGS, tb.SITE = T, ARGS, SITE


def main():
    global SIGNED_EXE, KEY
    argv = sys.argv
    for opt in ("--signed-exe", "--minisign-key"):
        i = argv.index(opt)
        value = os.path.abspath(argv[i + 1])
        del argv[i:i + 2]
        if opt == "--signed-exe":
            SIGNED_EXE = value
        else:
            KEY = value
    harness.run_suite(sys.modules[__name__])


if __name__ == "__main__":
    main()
