"""Whole runs of a program built with an installer key: only installers whose
manifest entry carries a valid minisign signature by that key are moved into
place and run. Signatures are made here with Debian's minisign."""
import base64
import hashlib
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import unittest
import zlib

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

    # --- the installer is held from its first byte to its launch ---------
    def padded(self, size):
        """The stand-in installer with padding after it (both kinds of program
        ignore what follows their image), `size` bytes in all."""
        pattern = bytes(range(251)) * (size // 251 + 1)
        return self.installer + pattern[:size - len(self.installer)]

    def stalled(self, served, gate):
        """The installer's body: its first 64 KiB, then the rest once `gate`
        is set."""
        head = fs.response(200, "OK", b"", [("Content-Length", str(len(served)))], length=False)
        return fs.Reply([head + served[:65536], served[65536:]], gate=gate)

    def start(self, served, signature, env=None):
        gate = threading.Event()
        self.serve(MANIFEST, json_reply({"version": "1.2.3", "platforms": {"windows-x86_64": self.entry(signature)}}))
        self.serve("/nimbra/setup/nimbra-setup.exe", self.stalled(served, gate))
        p = T.popen(self.exe, env={"APPDATA": T.native_path(self.appdata), **(env or {})}, cwd=self.cwd)

        def stop():
            gate.set()
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=60)
        self.addCleanup(stop)
        return p, gate

    def read_until(self, p, seen, pattern):
        while not re.search(pattern.encode(), seen):
            chunk = os.read(p.stdout.fileno(), 65536)
            self.assertTrue(chunk, seen.decode(errors="replace"))
            seen += chunk
        return seen

    def test_held_from_first_byte_to_launch(self):
        """Another program of the same user tries to write the installer at
        each stage: while its body streams in (the server stalls), while its
        signature is checked (the program is stopped while it has the file
        mapped) and while it runs. It is refused each time, and the installer
        that runs reads its own file as the bytes served."""
        served = self.padded(64 << 20)
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        decoy = os.path.join(self.tmp.path, "decoy.exe")
        harness.write_bytes(decoy, b"MZ not the installer")
        p, gate = self.start(served, b64(self.signer.sign(served)),
                             {"NIMBRA_TEST_INSTALLER_SELF": "1", "NIMBRA_TEST_INSTALLER_WAIT": "1"})

        def attempts(path):
            got = [harness.write_attempt(T, path)]
            if T.windows:
                got.append(harness.replace_attempt(T, decoy, path))
            return got

        seen = self.read_until(p, b"", "下载到 [^\n]*\n\r\\[nimbra-get\\] 进度")
        streaming = attempts(side)
        gate.set()
        pid = harness.windows_pid(T, self.exe) if T.windows else p.pid
        self.assertIsNotNone(pid)
        caught = harness.stop_while_mapped(pid, side, still=lambda: os.path.exists(side))
        try:
            checking = attempts(side) if caught else None
        finally:
            if caught:
                os.kill(pid, signal.SIGCONT)
        self.assertTrue(caught, "the program was never seen with the side file mapped")
        seen = self.read_until(p, seen, "installer: waiting\n")
        running = attempts(dest)
        out, err = p.communicate(b"\n", timeout=120)
        out = (seen + out).decode()

        # Windows: a sharing violation for a writer, access denied for a
        # replacement. Linux: the lock refuses writers (EAGAIN); the kernel
        # refuses to open a running program for writing (ETXTBSY).
        held = ["refused 32", "refused 5"] if T.windows else ["refused 11"]
        ran = ["refused 32", "refused 5"] if T.windows else ["refused 26"]
        self.assertEqual((streaming, checking, running), (held, held, ran))
        own = f"installer: own file [{len(served)} bytes, crc32 {zlib.crc32(served):08x}, write {ran[0]}]\n"
        self.assertIn(f"[nimbra-get] 安装包签名已验证: 公钥 {self.key_id}\n[nimbra-get] 启动安装程序…\n", out)
        self.assertIn(own + "installer: waiting\n[nimbra-get] 安装程序已结束。\n", out)
        self.assertEqual((err, p.returncode), (b"", 0))
        self.assertEqual(harness.read_bytes(dest), served)
        self.assertEqual(harness.read_bytes(decoy), b"MZ not the installer")

    def test_side_file_renamed_over_while_it_streams(self):
        """Another program moves its own file onto the side file's name while
        the body streams in. Windows refuses the move. Linux lets it happen
        (the lock is advisory), the check reads the bytes the program holds,
        and the move finds the name leading elsewhere: the run fails before
        the destination is touched and nothing runs."""
        served = self.padded(1 << 20)
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        os.makedirs(os.path.dirname(dest))
        harness.write_bytes(dest, b"earlier installer")
        marker = os.path.join(self.tmp.path, "replacement-ran")
        swap = os.path.join(self.tmp.path, "swap")
        harness.write_bytes(swap, b"#!/bin/sh\ntouch '" + marker.encode() + b"'\n" if not T.windows else b"MZ other")
        os.chmod(swap, 0o755)
        p, gate = self.start(served, b64(self.signer.sign(served)))
        seen = self.read_until(p, b"", "下载到 [^\n]*\n\r\\[nimbra-get\\] 进度")
        if T.windows:
            moved = harness.replace_attempt(T, swap, side)
        else:
            os.rename(swap, side)
            moved = "replaced"
        gate.set()
        out, err = p.communicate(b"", timeout=120)
        out = (seen + out).decode()
        checked = f"[nimbra-get] 安装包签名已验证: 公钥 {self.key_id}\n"
        head = [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(self.default_installer_address())]
        r = harness.Result(p.returncode, out.encode(), err)
        if T.windows:
            self.assertEqual(moved, "refused 5")
            lines = self.installer_lines(total=len(served))
            self.check(r, [*head, *lines[:2], checked, *lines[2:], "[nimbra-get] 安装程序已结束。\n"], "", 0)
            self.assertEqual(harness.read_bytes(dest), served)
            return
        self.check(r, [*head, f"[nimbra-get] 下载到 {self.native('bootstrap-cache', 'nimbra-setup.exe')}\n",
                       Progress(len(served)), checked],
                   self.report("落盘: the side file was replaced while it was written"), 1)
        self.assertEqual(harness.read_bytes(dest), b"earlier installer")
        self.assertFalse(os.path.exists(marker))

    def test_legacy_signature_over_a_large_installer_in_little_address_space(self):
        """The legacy form signs the whole file, which is mapped at once: a
        400 MiB installer with 300 MiB of address space fails with the
        ordinary report, not a signal."""
        if T.windows:
            self.skipTest("an address-space limit (RLIMIT_AS) is set on Linux")
        if b"libasan.so" in harness.read_bytes(self.exe):
            self.skipTest("the address sanitizer reserves far more address space than the limit")
        served = self.padded(400 << 20)
        signature = self.signer.sign(served, legacy=True)
        self.serve(MANIFEST, json_reply({"version": "1.2.3", "platforms": {"windows-x86_64": self.entry(b64(signature))}}))
        self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(served))
        limit = 300 << 20
        p = subprocess.run([self.exe], env=T.base_env({"APPDATA": self.appdata}, ()), cwd=self.cwd, input=b"",
                           capture_output=True, timeout=harness.RUN_TIMEOUT,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        r = harness.Result(p.returncode, p.stdout, p.stderr)
        path = self.native("bootstrap-cache", "nimbra-setup.exe")
        self.check(r, [*self.head_lines(), Progress(len(LOGO)),
                       *self.manifest_lines(self.default_installer_address()),
                       f"[nimbra-get] 下载到 {path}\n", Progress(len(served))],
                   self.report("安装包签名无效: reading the installer: Cannot allocate memory (os error 12)"), 1)
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        with open(side, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(served).digest())
        self.assertFalse(os.path.exists(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")))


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
