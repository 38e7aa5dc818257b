"""The whole bootstrap against a real web server: nginx over HTTPS (with
gzip for the JSON documents) serving a channel site from files, with the
stand-in installer and, on Windows, a real NSIS installer."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402
from nginx_site import Nginx  # noqa: E402
from test_bootstrap import Progress, match_parts  # noqa: E402

T: harness.Target = None
ARGS = None
INSTALLERS = None  # the folder of real installers made by tests/installers/make_installers.py


class WithNginx(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.TempFolder()
        self.addCleanup(self.tmp.close)
        root = self.tmp.path
        self.site = os.path.join(root, "site")
        base = f"https://{ARGS.host}"
        self.put("nimbra-site/channels/abc/info.json", json.dumps(
            {"channel": "abc", "name": "Nimbra", "logoUrl": base + "/brand/logo.png", "x": {"y": [1, 2]}}))
        self.put("brand/logo.png", b"\x89PNG\r\n\x1a\nlogo")
        self.put("nimbra/setup/latest.json", json.dumps(
            {"version": "2.0.1", "platforms": {"windows-x86_64": {"url": "./2.0.1/setup.exe"}}}))
        self.installer = harness.read_bytes(ARGS.installer)
        self.put("nimbra/setup/2.0.1/setup.exe", self.installer)
        self.nginx = Nginx(root, [(ARGS.host, fs.make_leaf(ARGS.pki), self.site)])
        self.addCleanup(self.nginx.stop)
        self.appdata = os.path.join(root, "Roaming")
        os.makedirs(self.appdata)
        self.folder = os.path.join(self.appdata, "xyz.vorlinde.nimbra")
        self.exe = T.stamped(root, "abc")

    def put(self, rel, data):
        path = os.path.join(self.site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        harness.write_bytes(path, data.encode() if isinstance(data, str) else data)

    def run_exe(self, env=None):
        return T.run(self.exe, env={"APPDATA": T.native_path(self.appdata), **(env or {})}, cwd=self.tmp.path)

    def expected(self, logo_part):
        base = f"https://{ARGS.host}"
        native = lambda *p: T.native_path(os.path.join(self.folder, *p))
        dest = native("bootstrap-cache", "setup.exe")
        return [
            "[nimbra-get] 渠道: abc\n", f"[nimbra-get] 拉取 {base}/nimbra-site/channels/abc/info.json\n",
            "[nimbra-get] 品牌: Nimbra\n", f"[nimbra-get] 已写入 {native('channel.json')}\n", *logo_part,
            f"[nimbra-get] 读取 {base}/nimbra/setup/latest.json\n",
            f"[nimbra-get] 安装包: {base}/nimbra/setup/2.0.1/setup.exe\n", "[nimbra-get] 版本: 2.0.1\n",
            f"[nimbra-get] 下载到 {dest}\n", Progress(len(self.installer)), "[nimbra-get] 启动安装程序…\n"]

    def fake_installer_lines(self):
        dest = T.native_path(os.path.join(self.folder, "bootstrap-cache", "setup.exe"))
        return [f"installer: command line [{chr(34) + dest + chr(34) if T.windows else dest}]\n",
                f"installer: folder [{T.native_path(self.tmp.path)}]\n"]

    def test_typical_run(self):
        r = self.run_exe()
        self.assertEqual(r.err_text, "")
        self.assertRegex(r.out_text, "^" + match_parts(
            [*self.expected([Progress(12)]), *self.fake_installer_lines(), "[nimbra-get] 安装程序已结束。\n"]) + r"\Z")
        self.assertEqual(r.rc, 0)
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "setup.exe")),
                         self.installer)
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "brand", "logo.png")),
                         b"\x89PNG\r\n\x1a\nlogo")

    def test_missing_logo_and_failing_installer(self):
        os.remove(os.path.join(self.site, "brand", "logo.png"))
        r = self.run_exe({"NIMBRA_TEST_INSTALLER_EXIT": "3"})
        logo = f"https://{ARGS.host}/brand/logo.png"
        self.assertEqual(r.err_text, f"[nimbra-get] 缓存 logo 跳过: 下载失败 {logo}: {logo}: status code 404\n"
                                     "[nimbra-get] 安装程序退出码: Some(3)\n")
        self.assertRegex(r.out_text, "^" + match_parts(self.expected([]) + self.fake_installer_lines()) + r"\Z")
        self.assertEqual(r.rc, 0)
        self.assertEqual(os.listdir(os.path.join(self.folder, "brand")), [])

    def test_real_nsis_installer(self):
        # A 64-bit NSIS installer (silent, user level) that writes
        # nsis-ran.txt beside itself and exits with 7: it must really start
        # from the cache folder and its exit code must come back. A non-zero
        # code takes the place of the "finished" line.
        if not T.windows:
            self.skipTest("the NSIS installer is a Windows program: only the Windows build (under Wine) can start it")
        self.installer = harness.read_bytes(os.path.join(INSTALLERS, "nsis-x64-user.exe"))
        self.put("nimbra/setup/2.0.1/setup.exe", self.installer)
        r = self.run_exe()
        self.assertEqual(r.err_text, "[nimbra-get] 安装程序退出码: Some(7)\n")
        self.assertRegex(r.out_text, "^" + match_parts(self.expected([Progress(12)])) + r"\Z")
        self.assertEqual(r.rc, 0)
        cache = os.path.join(self.folder, "bootstrap-cache")
        self.assertEqual(sorted(os.listdir(cache)), ["nsis-ran.txt", "setup.exe"])
        self.assertEqual(harness.read_bytes(os.path.join(cache, "setup.exe")), self.installer)
        self.assertEqual(harness.read_bytes(os.path.join(cache, "nsis-ran.txt")), b"nsis-ran\r\n")

    def test_non_ascii_channel_in_a_folder_of_its_own_name(self):
        # The address holds the channel percent-encoded; nginx decodes the
        # path, so the folder on disk carries the channel's own name.
        self.put("nimbra-site/channels/渠道ω/info.json", json.dumps({"channel": "渠道Ω", "name": "渠道版"}))
        self.exe = T.stamped(self.tmp.path, "渠道Ω")
        r = self.run_exe()
        base = f"https://{ARGS.host}"
        self.assertEqual(r.err_text, "")
        self.assertTrue(r.out_text.startswith(
            "[nimbra-get] 渠道: 渠道ω\n"
            f"[nimbra-get] 拉取 {base}/nimbra-site/channels/%E6%B8%A0%E9%81%93%CF%89/info.json\n"
            "[nimbra-get] 品牌: 渠道版\n"), r.out_text)
        self.assertTrue(r.out_text.endswith("[nimbra-get] 安装程序已结束。\n"), r.out_text)
        self.assertEqual(r.rc, 0)


def main():
    global INSTALLERS
    i = sys.argv.index("--installers")
    INSTALLERS = os.path.abspath(sys.argv[i + 1])
    del sys.argv[i:i + 2]
    harness.run_suite(sys.modules[__name__], with_site=False)


if __name__ == "__main__":
    main()
