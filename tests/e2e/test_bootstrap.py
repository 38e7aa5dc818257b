"""Whole bootstrap runs of the real nimbra-get against scripted servers:
channel info, channel record, logo, manifest, download with progress, launch.
Standard output, standard error, exit status and the files left are checked
byte for byte."""
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import big_documents  # noqa: E402
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402

T: harness.Target = None
ARGS = None
SITE: harness.Site = None

INFO = "/nimbra-site/channels/abc/info.json"
MANIFEST = "/nimbra/setup/latest.json"
LOGO = b"\x89PNG\r\n\x1a\n fake logo bytes"


class Progress:
    """Any run of progress lines for a body of `total` bytes, ending at 100%,
    then the closing line feed."""

    def __init__(self, total):
        self.total = total

    def pattern(self):
        t = self.total
        line = r"\r\[nimbra-get\] 进度 \d+% \(\d+/" + str(t) + r"\)    "
        last = re.escape(f"\r[nimbra-get] 进度 100% ({t}/{t})    ")
        return "(?:" + line + ")*" + last + "\n"


def match_parts(parts):
    return "".join(p.pattern() if isinstance(p, Progress) else re.escape(p) for p in parts)


def json_reply(doc):
    return fs.ok(json.dumps(doc, ensure_ascii=False))


class BootstrapCase(unittest.TestCase):
    """A fresh APPDATA, a stamped copy and a typical channel site."""

    def setUp(self):
        self.tmp = harness.TempFolder()
        self.addCleanup(self.tmp.close)
        self.appdata = os.path.join(self.tmp.path, "Roaming")
        self.cwd = os.path.join(self.tmp.path, "cwd")
        os.makedirs(self.appdata)
        os.makedirs(self.cwd)
        self.folder = os.path.join(self.appdata, "xyz.vorlinde.nimbra")
        self.exe = T.stamped(self.tmp.path, "abc", getattr(self, "program", None))
        self.installer = harness.read_bytes(ARGS.installer)
        for server in (SITE.main, SITE.other, SITE.plain):
            server.routes = {}
            server.fallback = None
            with server.lock:
                server.requests.clear()
        self.logo_address = SITE.main.base + "/brand/Logo.PNG"
        self.serve(INFO, json_reply({"channel": "ABC ", "name": "Nimbra 测试", "logoUrl": self.logo_address}))
        self.serve("/brand/Logo.PNG", fs.ok(LOGO))
        self.serve(MANIFEST, json_reply({"version": "1.2.3", "platforms": {
            "windows-x86_64": {"url": "./nimbra-setup.exe", "signature": "x"}}}))
        self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(self.installer))

    def serve(self, path, reply, server=None):
        (server or SITE.main).routes[path] = reply

    # --- expected text -------------------------------------------------
    def native(self, *parts):
        return T.native_path(os.path.join(self.folder, *parts))

    def head_lines(self, brand="Nimbra 测试"):
        lines = ["[nimbra-get] 渠道: abc\n", f"[nimbra-get] 拉取 {SITE.base}{INFO}\n"]
        if brand is not None:
            lines.append(f"[nimbra-get] 品牌: {brand}\n")
        lines.append(f"[nimbra-get] 已写入 {self.native('channel.json')}\n")
        return lines

    def manifest_lines(self, address, version="1.2.3"):
        lines = [f"[nimbra-get] 读取 {SITE.base}{MANIFEST}\n", f"[nimbra-get] 安装包: {address}\n"]
        if version is not None:
            lines.append(f"[nimbra-get] 版本: {version}\n")
        return lines

    def installer_lines(self, name="nimbra-setup.exe", total=None):
        path = self.native("bootstrap-cache", name)
        return [f"[nimbra-get] 下载到 {path}\n", Progress(total or len(self.installer)),
                "[nimbra-get] 启动安装程序…\n",
                f"installer: command line [{self.quoted(path)}]\n",
                f"installer: folder [{T.native_path(self.cwd)}]\n"]

    def quoted(self, path):
        return f'"{path}"' if T.windows else path

    def default_installer_address(self):
        return f"{SITE.base}/nimbra/setup/nimbra-setup.exe"

    def report(self, message):
        return f"\n[nimbra-get] 失败: {message}\n按回车退出…\n"

    # --- running -------------------------------------------------------
    def run_exe(self, env=None):
        env = {"APPDATA": T.native_path(self.appdata), **(env or {})}
        return T.run(self.exe, env=env, cwd=self.cwd)

    def check(self, r, out_parts, err, rc):
        out = r.out_text
        self.assertEqual(r.err_text, err, f"stdout was:\n{out!r}")
        self.assertRegex(out, "^" + match_parts(out_parts) + r"\Z")
        self.assertEqual(r.rc, rc)

    def cache_files(self):
        cache = os.path.join(self.folder, "bootstrap-cache")
        return sorted(os.listdir(cache)) if os.path.isdir(cache) else None



class Bootstrap(BootstrapCase):
    # --- the whole run -------------------------------------------------
    def test_typical_run(self):
        r = self.run_exe()
        self.check(r, [*self.head_lines(), Progress(len(LOGO)),
                       *self.manifest_lines(self.default_installer_address()),
                       *self.installer_lines(), "[nimbra-get] 安装程序已结束。\n"], "", 0)
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "brand", "logo.png")), LOGO)
        self.assertEqual(os.listdir(os.path.join(self.folder, "brand")), ["logo.png"])
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")),
                         self.installer)
        self.assertEqual(self.cache_files(), ["nimbra-setup.exe"])
        record = json.loads(harness.read_bytes(os.path.join(self.folder, "channel.json")))
        self.assertEqual(record["channel"], "abc")
        # The logo address keeps its capitals on the wire.
        self.assertEqual(SITE.main.paths(), [INFO, "/brand/Logo.PNG", MANIFEST, "/nimbra/setup/nimbra-setup.exe"])
        head = dict(SITE.main.requests)[INFO]
        self.assertEqual(head, (b"GET /nimbra-site/channels/abc/info.json HTTP/1.1\r\n"
                                b"Host: " + SITE.host.encode() + b"\r\nAccept: */*\r\n"
                                b"User-Agent: nimbra-get/0.1\r\naccept-encoding: gzip\r\n\r\n"))

    def test_installer_exit_codes(self):
        codes = [("1", "Some(1)")]
        codes += [("4294967295", "Some(-1)"), ("2147483648", "Some(-2147483648)")] if T.windows else \
            [("255", "Some(255)")]
        for code, shown in codes:
            with self.subTest(code):
                r = self.run_exe({"NIMBRA_TEST_INSTALLER_EXIT": code})
                self.check(r, [*self.head_lines(), Progress(len(LOGO)),
                               *self.manifest_lines(self.default_installer_address()), *self.installer_lines()],
                           f"[nimbra-get] 安装程序退出码: {shown}\n", 0)

    # --- channel info --------------------------------------------------
    def test_channel_documents(self):
        logo = self.logo_address
        cases = [
            ("mismatch", {"channel": "Other ", "name": "X"}, None,
             self.report("info.json channel=Other  与戳记 abc 不一致"), 1),
            ("empty channel", {"channel": ""}, None, self.report("info.json channel= 与戳记 abc 不一致"), 1),
            ("no channel key, no name", {"Channel": "zzz", "extra": [1, {"a": None}]}, "skip-brand", "", 0),
            ("array form", ["\tABC", "", logo, None], "", "", 0),
            ("array too short", ["abc", "n", logo], None,
             self.report(f"解析 JSON 失败 {SITE.base}{INFO}: Failed to read JSON: invalid length 3, expected "
                         "struct ChannelInfo with 4 elements at line 1 column "), 1),
        ]
        for name, doc, brand, err, rc in cases:
            with self.subTest(name):
                self.serve(INFO, json_reply(doc))
                r = self.run_exe()
                if rc == 1:
                    self.assertEqual(r.out_text, "[nimbra-get] 渠道: abc\n"
                                     f"[nimbra-get] 拉取 {SITE.base}{INFO}\n")
                    self.assertTrue(r.err_text.startswith(err.split(" at line")[0]), r.err_text)
                    self.assertEqual(r.rc, 1)
                    continue
                head = self.head_lines(None if brand == "skip-brand" else brand)
                logo_part = [] if brand == "skip-brand" else [Progress(len(LOGO))]
                self.check(r, [*head, *logo_part, *self.manifest_lines(self.default_installer_address()),
                               *self.installer_lines(), "[nimbra-get] 安装程序已结束。\n"], err, rc)

    def test_override_channel_is_one_path_segment(self):
        SITE.main.fallback = lambda path: json_reply({}) if path.endswith("/info.json") else None
        r = self.run_exe({"NIMBRA_CHANNEL": " ../X?y#z "})
        shown_address = f"{SITE.base}/nimbra-site/channels/..%2Fx%3Fy%23z/info.json"
        self.assertTrue(r.out_text.startswith(f"[nimbra-get] 渠道: ../x?y#z\n[nimbra-get] 拉取 {shown_address}\n"),
                        r.out_text)
        self.assertEqual(SITE.main.paths()[0], "/nimbra-site/channels/..%2Fx%3Fy%23z/info.json")
        self.assertEqual(r.rc, 0, r.err_text)

    # --- outside text on the console -----------------------------------
    def assert_no_control_from_outside(self, r):
        """Only the program's own line feeds, and the carriage return that
        starts each progress line, reach the console as controls."""
        out = re.sub(r"\r(?=\[nimbra-get\] 进度 )", "", r.out_text)
        for stream, text in (("stdout", out), ("stderr", r.err_text)):
            bad = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f
                   or ord(c) in (0x200e, 0x200f, *range(0x202a, 0x202f), *range(0x2066, 0x206a))]
            self.assertEqual(bad, [], f"{stream}: {text!r}")

    def test_server_text_is_shown_not_obeyed(self):
        """Text a server sends is printed with its controls made visible: it
        cannot overwrite a line, clear the screen, set the window title or
        reverse what follows."""
        fake = "\r\x1b[2K[nimbra-get] 安装包签名已验证: 公钥 1234"
        fake_shown = "\\x0d\\x1b[2K[nimbra-get] 安装包签名已验证: 公钥 1234"
        info = {"channel": "abc", "logoUrl": self.logo_address}
        base = SITE.base + "/nimbra/setup"
        # name, info.json, latest.json (None: the usual), what must be printed, failure (None: runs)
        cases = [
            ("brand name that fakes a line", {**info, "name": fake}, None,
             [f"[nimbra-get] 品牌: {fake_shown}\n"], None),
            ("brand name reversing the rest", {**info, "name": "Nimbra \u202eexe.tpircs"}, None,
             ["[nimbra-get] 品牌: Nimbra \\u202eexe.tpircs\n"], None),
            ("C1 control and bidi isolates", {**info, "name": "a\u009b2Jb\u2066c\u2069\u200e"}, None,
             ["[nimbra-get] 品牌: a\\u009b2Jb\\u2066c\\u2069\\u200e\n"], None),
            ("version that clears the screen", info, {"version": "\x1b[2J", "platforms": {
                "windows-x86_64": "./nimbra-setup.exe"}}, ["[nimbra-get] 版本: \\x1b[2J\n"], None),
            ("carriage return in the installer address", info, {"platforms": {
                "windows-x86_64": "./a\rb.exe"}}, [f"[nimbra-get] 安装包: {base}/a\\x0db.exe\n"],
             f"下载失败 {base}/a\\x0db.exe: {base}/a%0Db.exe: status code 404"),
            ("channel that sets the window title", {**info, "channel": "\x1b]0;pwned\x07"}, None, [],
             "info.json channel=\\x1b]0;pwned\\x07 与戳记 abc 不一致"),
        ]
        for name, info_doc, manifest, shown, failure in cases:
            with self.subTest(name):
                self.serve(INFO, json_reply(info_doc))
                self.serve(MANIFEST, json_reply(manifest or {"version": "1.2.3", "platforms": {
                    "windows-x86_64": "./nimbra-setup.exe"}}))
                r = self.run_exe()
                self.assert_no_control_from_outside(r)
                for line in shown:
                    self.assertIn(line, r.out_text)
                if failure is None:
                    self.assertEqual(r.rc, 0, r.err_text)
                    self.assertTrue(r.out_text.endswith("[nimbra-get] 安装程序已结束。\n"), r.out_text)
                else:
                    self.assertEqual(r.err_text, self.report(failure))
                    self.assertEqual(r.rc, 1)

    def test_redirect_text_is_shown_not_obeyed(self):
        """A Location is named in the failure as it came, its controls
        visible: one whose host decodes to CR LF, one holding controls."""
        manifest = SITE.base + MANIFEST
        cases = [
            ("host that decodes to CR LF", "https://%0d%0a%5bnimbra-get%5d%20ok/x",
             f"请求失败 {manifest}: {manifest}: Bad URL: Bad redirection: https://%0d%0a%5bnimbra-get%5d%20ok/x"),
            # Raw controls in a field are refused by the reader; a C1
            # control sent as UTF-8 and a bidirectional override are not.
            ("C1 control and override", "https:// \x9b2J\u202e",
             f"请求失败 {manifest}: {manifest}: Bad URL: Bad redirection: https:// \\u009b2J\\u202e"),
        ]
        for name, location, failure in cases:
            with self.subTest(name):
                self.serve(MANIFEST, fs.status(302, "Found", [("Location", location)]))
                r = self.run_exe()
                self.assert_no_control_from_outside(r)
                self.assertEqual(r.err_text, self.report(failure))
                self.assertEqual(r.rc, 1)

    # --- manifest ------------------------------------------------------
    def test_manifests(self):
        base = SITE.base + "/nimbra/setup"
        other = SITE.other.base + "/dl/setup.exe"
        self.serve("/dl/setup.exe", fs.ok(self.installer), SITE.other)
        self.serve("/nimbra/setup/dl/x.exe", fs.ok(self.installer))
        cases = [
            ("absolute url wins", {"version": "2", "platforms": {
                "windows-x86_64": {"url": other}, "windows-x86_64-setup": "./nope.exe"}}, other, "2", None),
            ("preferred key without url, then setup key", {"platforms": {
                "windows-x86_64": {"signature": "s"}, "windows-x86_64-setup": "./nimbra-setup.exe"}},
             base + "/nimbra-setup.exe", None, None),
            ("fallback walk in byte order", {"version": "", "platforms": {
                "linux-x86_64": "./nope.exe", "Windows-x86_64": "././dl/x.exe", "darwin": {"url": "./nope"}}},
             base + "/dl/x.exe", "", None),
            ("array form", ["3.0", {"windows-x86_64-nsis": other}], other, "3.0", None),
            ("no platforms", {"version": "1", "platforms": None}, None, "1", "latest.json 无 platforms"),
            ("no address", {"platforms": {"windows-x86_64": {"url": 5}, "x": [1]}}, None, None,
             "latest.json 未找到 windows 安装包 url"),
            ("empty platforms", {"platforms": {}}, None, None, "latest.json 未找到 windows 安装包 url"),
        ]
        for name, doc, address, version, failure in cases:
            with self.subTest(name):
                self.serve(MANIFEST, json_reply(doc))
                r = self.run_exe()
                read_line = [f"[nimbra-get] 读取 {SITE.base}{MANIFEST}\n"]
                if failure:
                    self.check(r, [*self.head_lines(), Progress(len(LOGO)), *read_line], self.report(failure), 1)
                    continue
                name_ = address.rsplit("/", 1)[1]
                self.check(r, [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(address, version),
                               *self.installer_lines(name_), "[nimbra-get] 安装程序已结束。\n"], "", 0)

    # --- download ------------------------------------------------------
    def test_progress_lines(self):
        junk = b"x" * 1000
        cases = [
            ("three reads", fs.in_pieces([("Content-Length", "1000")], [junk[:300], junk[300:600], junk[600:]]),
             "\r[nimbra-get] 进度 30% (300/1000)    \r[nimbra-get] 进度 60% (600/1000)    "
             "\r[nimbra-get] 进度 100% (1000/1000)    \n"),
            ("plus sign counts", fs.in_pieces([("Content-Length", "+1000")], [junk[:1], junk[1:]]),
             "\r[nimbra-get] 进度 0% (1/1000)    \r[nimbra-get] 进度 100% (1000/1000)    \n"),
            ("no length", fs.Reply([b"HTTP/1.1 200 OK\r\n\r\n" + junk]), "\n"),
            ("gzip", fs.gzipped(junk), "\n"),
            ("x-gzip", fs.gzipped(junk, "x-gzip"), "\n"),
            ("chunked with a length field", fs.in_pieces(
                [("Transfer-Encoding", "chunked"), ("Content-Length", "2")], [b"5\r\nabcde\r\n0\r\n\r\n"]),
             "\r[nimbra-get] 进度 250% (5/2)    \n"),
        ]
        address = self.default_installer_address()
        for name, reply, progress in cases:
            with self.subTest(name):
                self.serve("/nimbra/setup/nimbra-setup.exe", reply)
                r = self.run_exe()
                path = self.native("bootstrap-cache", "nimbra-setup.exe")
                self.assertEqual(r.out_text, "".join(self.head_lines()) + self.logo_progress(r) +
                                 "".join(self.manifest_lines(address)) +
                                 f"[nimbra-get] 下载到 {path}\n{progress}[nimbra-get] 启动安装程序…\n")
                self.assertRegex(r.err_text, "^" + re.escape(self.report("启动安装包失败: ")[:-8])
                                 + r"\S.* \(os error \d+\)\n按回车退出…\n$")
                self.assertEqual(r.rc, 1)

    def test_installer_that_is_no_program(self):
        """The site serves something that is no Windows program under the
        installer's name: the launch fails, and where the system's message has
        a place for the file (Wine: "Bad EXE format for %1."), it names the
        saved file. A "%1" in the path itself stays as it is."""
        html = b"<!DOCTYPE html><html><body><h1>Download not found</h1></body></html>\n"
        msi = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504
        cases = [("an HTML error page", html, "Roaming"), ("an MSI", msi, "Roaming"),
                 ("a profile named with %1", html, os.path.join("张伟 %1", "Roaming"))]
        for name, body, appdata in cases:
            with self.subTest(name):
                self.appdata = os.path.join(self.tmp.path, appdata)
                os.makedirs(self.appdata, exist_ok=True)
                self.folder = os.path.join(self.appdata, "xyz.vorlinde.nimbra")
                self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(body))
                path = self.native("bootstrap-cache", "nimbra-setup.exe")
                why = f"Bad EXE format for {path}. (os error 193)" if T.windows else "Exec format error (os error 8)"
                r = self.run_exe()
                self.check(r, [*self.head_lines(), Progress(len(LOGO)),
                               *self.manifest_lines(self.default_installer_address()),
                               f"[nimbra-get] 下载到 {path}\n", Progress(len(body)), "[nimbra-get] 启动安装程序…\n"],
                           self.report("启动安装包失败: " + why), 1)
                self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache",
                                                                 "nimbra-setup.exe")), body)

    def logo_progress(self, r):
        m = re.search(r"(\r\[nimbra-get\] 进度 [^\n]*\n)\[nimbra-get\] 读取", r.out_text)
        return m.group(1) if m else ""

    def test_download_failures(self):
        address = self.default_installer_address()
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        cases = [
            ("404", fs.status(404, "Not Found"), f"下载失败 {address}: {address}: status code 404", None),
            ("304", fs.status(304, "Not Modified"), f"下载 HTTP 304 ← {address}", None),
            ("302 without Location", fs.status(302, "Found"), f"下载 HTTP 302 ← {address}", None),
            ("dropped mid-body", fs.Reply([fs.response(200, "OK", b"", [("Content-Length", "5000")])
                                           + b"y" * 1000], reset=True), "读网络: ", 1000),
            ("closed before the length", fs.Reply([fs.response(200, "OK", b"", [("Content-Length", "5000")])
                                                   + b"y" * 1000]),
             "读网络: response body closed before all bytes were read", 1000),
            # No length and no chunks: only close_notify says the body is whole.
            ("until close, cut without close_notify", fs.Reply([b"HTTP/1.1 200 OK\r\n\r\n" + b"y" * 5000],
                                                              cut=True),
             "读网络: response body closed before all bytes were read", 5000),
        ]
        for name, reply, message, side_size in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                harness.write_bytes(dest, b"earlier installer")
                if os.path.exists(side):
                    os.remove(side)
                self.serve("/nimbra/setup/nimbra-setup.exe", reply)
                r = self.run_exe()
                self.assertTrue(r.err_text.startswith(self.report(message)[:-len("\n按回车退出…\n")]),
                                r.err_text)
                self.assertTrue(r.err_text.endswith("\n按回车退出…\n"))
                self.assertEqual(r.rc, 1)
                # No line feed after a failure inside the body.
                length = reply.pieces[0].find(b"Content-Length") >= 0
                progress = "" if side_size is None or not length else f"\r[nimbra-get] 进度 20% ({side_size}/5000)    "
                self.assertTrue(r.out_text.endswith(
                    f"[nimbra-get] 下载到 {self.native('bootstrap-cache', 'nimbra-setup.exe')}\n{progress}"), r.out_text)
                self.assertEqual(harness.read_bytes(dest), b"earlier installer")
                if side_size is None:
                    self.assertFalse(os.path.exists(side))
                else:
                    self.assertEqual(harness.read_bytes(side), b"y" * side_size)
                self.assertNotIn("启动安装程序", r.out_text)

    def test_documents_cut_without_close_notify(self):
        cut = "response body closed before all bytes were read"
        info = json.dumps({"channel": "abc", "name": "Nimbra 测试", "logoUrl": self.logo_address}).encode()
        manifest = json.dumps({"platforms": {"windows-x86_64": "./nimbra-setup.exe"}}).encode()
        until_close = lambda body, cut_: fs.Reply([b"HTTP/1.1 200 OK\r\n\r\n" + body], cut=cut_)
        cases = [
            ("info.json", INFO, info,
             f"\n[nimbra-get] 失败: 解析 JSON 失败 {SITE.base}{INFO}: Failed to read JSON: {cut}\n按回车退出…\n", 1),
            ("latest.json", MANIFEST, manifest,
             f"\n[nimbra-get] 失败: 解析 JSON 失败 {SITE.base}{MANIFEST}: Failed to read JSON: {cut}\n按回车退出…\n", 1),
            ("logo", "/brand/Logo.PNG", LOGO, f"[nimbra-get] 缓存 logo 跳过: 读网络: {cut}\n", 0),
        ]
        for name, path, body, err, rc in cases:
            for cut_ in (True, False):
                with self.subTest(name, cut=cut_):
                    self.setUp()
                    self.serve(path, until_close(body, cut_))
                    r = self.run_exe()
                    self.assertEqual(r.err_text, err if cut_ else "")
                    self.assertEqual(r.rc, rc if cut_ else 0)
                    self.assertEqual(r.out_text.endswith("[nimbra-get] 安装程序已结束。\n"), not cut_ or rc == 0)
                    logo = os.path.join(self.folder, "brand", "logo.png")
                    if path == "/brand/Logo.PNG":
                        self.assertEqual(os.path.exists(logo), not cut_)

    def test_documents_past_their_limits(self):
        """A server cannot make the program hold what it sends: a brand name
        of 256 MiB (261 KB with gzip) and a manifest of two million entries
        (98 MB) are refused at the limit each passes, with their exact text;
        a manifest of 1.3 million entries (64 MB) is within the limits, and
        its one entry that sorts first is chosen."""
        gz = lambda data: fs.Reply([fs.response(200, "OK", data, [("Content-Encoding", "gzip")])])
        name_column = len(big_documents.NAME_HEAD % b"abc") + 65536 + 1
        read_line = f"[nimbra-get] 读取 {SITE.base}{MANIFEST}\n"
        with self.subTest("brand name of 256 MiB"):
            self.serve(INFO, gz(big_documents.name_bomb("abc")))
            r = self.run_exe()
            self.check(r, ["[nimbra-get] 渠道: abc\n", f"[nimbra-get] 拉取 {SITE.base}{INFO}\n"],
                       self.report(f"解析 JSON 失败 {SITE.base}{INFO}: Failed to read JSON: string longer than "
                                   f"65536 bytes at line 1 column {name_column}"), 1)
        self.setUp()
        with self.subTest("two million platforms"):
            self.serve(MANIFEST, gz(big_documents.many_platforms(2000000)))
            r = self.run_exe()
            self.check(r, [*self.head_lines(), Progress(len(LOGO)), read_line],
                       self.report(f"解析 JSON 失败 {SITE.base}{MANIFEST}: Failed to read JSON: document larger "
                                   "than 64 MiB at line 1 column 67108865"), 1)
        self.setUp()
        with self.subTest("1.3 million platforms"):
            self.assertLess(big_documents.many_platforms_size(1300000, "./nimbra-setup.exe"), 64 * 1024 * 1024)
            self.serve(MANIFEST, gz(big_documents.many_platforms(1300000, "./nimbra-setup.exe")))
            r = self.run_exe()
            self.check(r, [*self.head_lines(), Progress(len(LOGO)),
                           *self.manifest_lines(self.default_installer_address(), "many"),
                           *self.installer_lines(), "[nimbra-get] 安装程序已结束。\n"], "", 0)

    def test_openssl_environment_does_not_widen_trust(self):
        pki = os.path.join(self.tmp.path, "other-ca")
        os.makedirs(pki)
        fs.make_ca(pki)
        leaf = fs.make_leaf(pki, "leaf")
        certs = os.path.join(pki, "certs")
        os.makedirs(certs)
        shutil.copyfile(os.path.join(pki, "ca.pem"), os.path.join(certs, "ca.pem"))
        subprocess.run(["openssl", "rehash", certs], check=True, capture_output=True)
        conf = os.path.join(pki, "openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                    "[sys]\nVerifyMode = None\nVerifyCAFile = " + T.native_path(os.path.join(pki, "ca.pem")) + "\n")
        server = fs.FixtureServer(0, tls=leaf)
        self.addCleanup(server.stop)
        server.routes["/setup.exe"] = fs.ok(self.installer)
        address = server.base + "/setup.exe"
        self.serve(MANIFEST, json_reply({"platforms": {"windows-x86_64": address}}))
        env = {"OPENSSL_CONF": T.native_path(conf), "SSL_CERT_FILE": T.native_path(os.path.join(pki, "ca.pem")),
               "SSL_CERT_DIR": T.native_path(certs)}
        r = self.run_exe(env)
        self.check(r, [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(address, None),
                       f"[nimbra-get] 下载到 {self.native('bootstrap-cache', 'setup.exe')}\n"],
                   self.report(f"下载失败 {address}: {address}: Connection Failed: tls connection init failed: "
                               "certificate verify failed: unable to get local issuer certificate"), 1)
        self.assertEqual(server.paths(), [])

    def test_installer_names(self):
        """The file keeps the name as the manifest wrote it; the request
        carries the address escaped as a browser sends it."""
        cases = [
            # (manifest entry, file name, request path after /nimbra/setup/)
            ("./", "nimbra-setup.exe", ""),
            ("./setup.exe?v=2#frag", "setup.exe", "setup.exe?v=2"),
            ("./CON.exe", "nimbra-setup.exe", "CON.exe"),
            ("./a%20b.exe", "a%20b.exe", "a%20b.exe"),
            ("./Nimbra Setup 1.4.2.exe", "Nimbra Setup 1.4.2.exe", "Nimbra%20Setup%201.4.2.exe"),
            ("./尼姆巴 安装程序.exe", "尼姆巴 安装程序.exe",
             "%E5%B0%BC%E5%A7%86%E5%B7%B4%20%E5%AE%89%E8%A3%85%E7%A8%8B%E5%BA%8F.exe"),
            ("./setup.DOWNLOAD", "nimbra-setup.exe", "setup.DOWNLOAD"),
        ]
        SITE.main.fallback = lambda path: fs.ok(self.installer) if path.startswith("/nimbra/setup/") else None
        for entry, name, request_path in cases:
            with self.subTest(entry):
                self.serve(MANIFEST, json_reply({"platforms": {"windows-x86_64": entry}}))
                r = self.run_exe()
                address = SITE.base + "/nimbra/setup/" + entry[2:]
                self.check(r, [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(address, None),
                               *self.installer_lines(name), "[nimbra-get] 安装程序已结束。\n"], "", 0)
                self.assertEqual(SITE.main.paths()[-1], "/nimbra/setup/" + request_path)
                self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", name)),
                                 self.installer)
                self.assertNotIn(os.path.splitext(name)[0] + ".download", self.cache_files())

    def test_output_into_a_closed_pipe(self):
        """Standard output is a pipe whose reader has gone before the first
        line: each write fails silently and the run goes on to its end. The
        installer shares that pipe and gets the default SIGPIPE action, so
        its own first write ends it (128 + 13)."""
        if T.windows:
            self.skipTest("a closed pipe is a failed write on Windows anyway")
        reader, writer = os.pipe()
        os.close(reader)
        try:
            # restore_signals (the default) gives the program SIGPIPE's
            # default action, which Python itself ignores.
            p = subprocess.run([self.exe], env=T.base_env({"APPDATA": self.appdata}, ()), cwd=self.cwd,
                               stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                               timeout=harness.RUN_TIMEOUT, restore_signals=True)
        finally:
            os.close(writer)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(), "[nimbra-get] 安装程序退出码: Some(141)\n")
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")),
                         self.installer)
        self.assertEqual(SITE.main.paths(), [INFO, "/brand/Logo.PNG", MANIFEST, "/nimbra/setup/nimbra-setup.exe"])

    def test_plain_http_installer_is_refused(self):
        address = SITE.plain.base + "/setup.exe"
        self.serve("/setup.exe", fs.ok(self.installer), SITE.plain)
        self.serve(MANIFEST, json_reply({"platforms": {"windows-x86_64": address}}))
        r = self.run_exe()
        self.check(r, [*self.head_lines(), Progress(len(LOGO)), *self.manifest_lines(address, None)],
                   self.report(f"安装包地址不是 HTTPS: {address}"), 1)
        self.assertIsNone(self.cache_files())
        self.assertNotIn("/setup.exe", SITE.plain.paths())

    def test_destination_that_cannot_be_replaced(self):
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        os.makedirs(dest)  # a non-empty folder stands where the file goes
        harness.write_bytes(os.path.join(dest, "keep"), b"k")
        r = self.run_exe()
        self.assertRegex(r.err_text, r"^\n\[nimbra-get\] 失败: 落盘: \S.* \(os error \d+\)\n按回车退出…\n$")
        self.assertEqual(r.rc, 1)
        self.assertEqual(harness.read_bytes(os.path.join(dest, "keep")), b"k")
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")),
                         self.installer)

    def test_destination_held_open_by_another_program(self):
        """A running installer (no delete sharing) cannot be replaced. A scanner
        that shares everything refuses the ordinary replace too; the second
        route (a rename by handle with POSIX semantics) is not implemented by
        Wine, so there the first error stands as well."""
        if not T.windows:
            self.skipTest("Windows sharing modes")
        dest = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")
        os.makedirs(os.path.dirname(dest))
        for mode in ([], ["--scan"]):
            with self.subTest(mode=mode):
                harness.write_bytes(dest, b"the installer of an earlier run, still running")
                holder = subprocess.Popen(["wine", os.path.join(os.path.dirname(T.envrun), "holdfile.exe"), *mode,
                                           T.native_path(dest)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          env=dict(os.environ, WINEDEBUG="-all"))
                try:
                    self.assertEqual(holder.stdout.readline(), b"held\n")
                    r = self.run_exe()
                finally:
                    holder.communicate(b"\n", timeout=60)
                self.assertRegex(r.err_text, r"^\n\[nimbra-get\] 失败: 落盘: \S.* \(os error \d+\)\n按回车退出…\n$")
                self.assertEqual(r.rc, 1)
                self.assertEqual(harness.read_bytes(dest), b"the installer of an earlier run, still running")
                self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache",
                                                                 "nimbra-setup.download")), self.installer)

    def test_deep_chinese_profile(self):
        """A profile under a Chinese user name, deep enough that the installer's
        path passes 260 characters: the whole download works and the launch is
        attempted by its short path (unit test LaunchPath). Whether it then
        starts is left unchecked here: Wine 8 turns a short image path back
        into its long form in a MAX_PATH buffer and, when that overflows,
        goes on with whatever the buffer held; Windows takes the path as
        given."""
        if not T.windows:
            self.skipTest("Windows path limits")
        deep = ["张伟的电脑配置文件夹" * 4] * 4 + ["应用程序数据" * 3]
        self.appdata = os.path.join(self.tmp.path, "用户", *deep, "Roaming")
        os.makedirs(self.appdata)
        self.folder = os.path.join(self.appdata, "xyz.vorlinde.nimbra")
        path = self.native("bootstrap-cache", "nimbra-setup.exe")
        self.assertGreater(len(path), 260)
        r = self.run_exe()
        self.assertRegex(r.out_text, "^" + match_parts([*self.head_lines(), Progress(len(LOGO)),
                                                         *self.manifest_lines(self.default_installer_address()),
                                                         *self.installer_lines()[:2], "[nimbra-get] 启动安装程序…\n"]))
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")),
                         self.installer)
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "brand", "logo.png")), LOGO)

    def test_installer_gets_our_standard_handles_and_no_other(self):
        if not T.windows:
            self.skipTest("Windows handle inheritance")
        gui = harness.read_bytes(os.path.join(os.path.dirname(ARGS.installer), "fake_installer_gui.exe"))
        for name, installer in (("console installer", self.installer), ("GUI installer", gui)):
            with self.subTest(name):
                self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(installer))
                env = {"APPDATA": T.native_path(self.appdata)}
                cmd = T.command(self.exe, env, (), False, [])
                cmd.insert(cmd.index("--"), "-i")
                p = subprocess.run(cmd, env=T.base_env(env, ()), cwd=self.cwd, capture_output=True,
                                   input=b"", timeout=harness.RUN_TIMEOUT)
                out = p.stdout.decode()
                path = self.native("bootstrap-cache", "nimbra-setup.exe")
                self.assertIn(f"installer: command line [{self.quoted(path)}]\n"
                              f"installer: folder [{T.native_path(self.cwd)}]\n"
                              "installer: extra handle [absent]\n[nimbra-get] 安装程序已结束。\n", out)
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_two_runs_at_once(self):
        """A second copy started while the first downloads must not write into
        the first's side file: it fails with the system's sharing error, and
        on Windows no other program may write there either. The first run
        then completes with the exact bytes."""
        side = os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download")
        body = self.installer
        self.serve("/nimbra/setup/nimbra-setup.exe",
                   fs.in_pieces([("Content-Length", str(len(body)))], [body[:1000], body[1000:]], pause=4))
        env = {"APPDATA": T.native_path(self.appdata)}
        first = T.popen(self.exe, env=env, cwd=self.cwd)
        try:
            seen = b""
            # The installer's first progress line: its side file is being written.
            while not re.search("下载到 [^\n]*\n\r\\[nimbra-get\\] 进度".encode(), seen):
                chunk = os.read(first.stdout.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            self.assertTrue(os.path.exists(side))
            second = T.run(self.exe, env=env, cwd=self.cwd)
            if T.windows:
                writer = subprocess.run(["wine", os.path.join(os.path.dirname(T.envrun), "holdfile.exe"), "--write",
                                         T.native_path(side)], capture_output=True, stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, WINEDEBUG="-all"), timeout=60)
            out, err = first.communicate(b"", timeout=120)
        finally:
            if first.poll() is None:
                first.kill()
        sharing = r"\S.* \(os error 32\)" if T.windows else r"Resource temporarily unavailable \(os error 11\)"
        self.assertRegex(second.err_text, r"^\n\[nimbra-get\] 失败: 创建文件: " + sharing + "\n按回车退出…\n$")
        self.assertEqual(second.rc, 1)
        if T.windows:
            self.assertEqual(writer.stdout, b"refused 32\n")
        self.assertEqual(err, b"")
        self.assertEqual(first.returncode, 0)
        self.assertTrue((seen + out).decode().endswith("[nimbra-get] 安装程序已结束。\n"))
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")), body)
        self.assertEqual(self.cache_files(), ["nimbra-setup.exe"])

    def test_side_file_that_cannot_grow(self):
        """The side file meets the end of what it may hold: Linux, a file size
        limit (RLIMIT_FSIZE, set in the child: the write fails with EFBIG
        instead of a SIGXFSZ ending the program); Windows, a full volume (a
        small tmpfs as APPDATA). The failure report names the write, and the
        last progress line claims no more than the side file holds."""
        body = bytes(range(256)) * 4096  # 1 MiB
        self.serve("/nimbra/setup/nimbra-setup.exe", fs.ok(body))
        if T.windows:
            if os.geteuid() != 0:
                self.skipTest("a small volume for APPDATA is mounted as root")
            volume = os.path.join(self.tmp.path, "small")
            os.makedirs(volume)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "nimbra-e2e", volume], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", volume], check=False)
            self.appdata = os.path.join(volume, "Roaming")
            os.makedirs(self.appdata)
            self.folder = os.path.join(self.appdata, "xyz.vorlinde.nimbra")
            r = self.run_exe()
            why = "Disk full. (os error 112)"  # Wine's text; Windows says "There is not enough space on the disk."
        else:
            limit = 300000  # not a multiple of the 64 KiB reads
            p = subprocess.run([self.exe], env=T.base_env({"APPDATA": self.appdata}, ()), cwd=self.cwd, input=b"",
                               capture_output=True, timeout=harness.RUN_TIMEOUT,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
            r = harness.Result(p.returncode, p.stdout, p.stderr)
            why = "File too large (os error 27)"
        self.assertEqual(r.err_text, self.report("写盘: " + why))
        self.assertEqual(r.rc, 1)
        side = harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.download"))
        self.assertEqual(side, body[:len(side)])
        path = self.native("bootstrap-cache", "nimbra-setup.exe")
        m = re.search(re.escape(f"[nimbra-get] 下载到 {path}\n") +
                      r"(?:\r\[nimbra-get\] 进度 \d+% \(\d+/1048576\)    )*"
                      r"\r\[nimbra-get\] 进度 \d+% \((\d+)/1048576\)    \Z", r.out_text)
        self.assertIsNotNone(m, r.out_text)
        self.assertLessEqual(int(m.group(1)), len(side))
        self.assertLess(len(side), len(body))

    def test_every_file_reaches_the_disk_before_its_name(self):
        """A whole run under strace: channel.json, the logo and the installer
        are each flushed (fsync or fdatasync of the descriptor that wrote
        them, after its last write) before the rename that gives them their
        name."""
        if T.windows:
            self.skipTest("strace traces the Linux build")
        trace = os.path.join(self.tmp.path, "trace")
        calls = "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,close"
        p = subprocess.run(["strace", "-ff", "-y", "-s", "0", "-e", calls, "-o", trace, self.exe],
                           env=T.base_env({"APPDATA": self.appdata}, ()), cwd=self.cwd, input=b"",
                           capture_output=True, timeout=harness.RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        # The program's own trace: the first process (the installer has one of its own).
        traces = sorted((f for f in os.listdir(self.tmp.path) if f.startswith("trace.")),
                        key=lambda f: int(f.split(".")[1]))
        with open(os.path.join(self.tmp.path, traces[0]), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        names = {"channel.json": "channel.json.tmp", os.path.join("brand", "logo.png"): os.path.join("brand", "logo.download"),
                 os.path.join("bootstrap-cache", "nimbra-setup.exe"): os.path.join("bootstrap-cache", "nimbra-setup.download")}
        for final, temporary in names.items():
            with self.subTest(final):
                final, temporary = os.path.join(self.folder, final), os.path.join(self.folder, temporary)
                renamed = [i for i, line in enumerate(lines)
                           if re.match(r'rename(?:at2?)?\(.*"' + re.escape(temporary) + r'", .*"' + re.escape(final)
                                       + r'".*\) = 0$', line)]
                self.assertEqual(len(renamed), 1, "\n".join(lines))
                before = lines[:renamed[0]]
                fd = re.escape(f"<{temporary}>")
                writes = [i for i, line in enumerate(before) if re.match(r"write\(\d+" + fd + r", .*\) = \d+$", line)]
                self.assertTrue(writes, "\n".join(before))
                descriptor = re.match(r"write\((\d+)", before[writes[-1]]).group(1)
                flushed = [i for i, line in enumerate(before) if i > writes[-1] and
                           re.match(r"f(?:data)?sync\(" + descriptor + fd + r"\) = 0$", line)]
                self.assertTrue(flushed, "\n".join(before[writes[-1]:]))
        self.assertEqual(harness.read_bytes(os.path.join(self.folder, "bootstrap-cache", "nimbra-setup.exe")),
                         self.installer)

    # --- logo ----------------------------------------------------------
    def test_logo(self):
        plain_ico = SITE.plain.base + "/favicon.ico?v=2"
        self.serve("/favicon.ico?v=2", fs.ok(b"ICO"), SITE.plain)
        self.serve("/missing.png", fs.status(404, "Not Found"))
        self.serve("/moved.png", fs.status(304, "Not Modified"))
        missing = SITE.base + "/missing.png"
        moved = SITE.base + "/moved.png"
        cases = [
            ("favicon over plain http", {"faviconUrl": plain_ico}, "app.ico", b"ICO", ""),
            ("empty logoUrl stops", {"logoUrl": "", "faviconUrl": plain_ico}, None, None, ""),
            ("none", {}, None, None, ""),
            ("404", {"logoUrl": missing}, None, None,
             f"[nimbra-get] 缓存 logo 跳过: 下载失败 {missing}: {missing}: status code 404\n"),
            ("304", {"logoUrl": moved}, None, None, f"[nimbra-get] 缓存 logo 跳过: 下载 HTTP 304 ← {moved}\n"),
            ("relative", {"logoUrl": "/img/logo.png"}, None, None, "[nimbra-get] 缓存 logo 跳过: 下载失败 /img/logo.png: "),
        ]
        for name, doc, file_name, content, err in cases:
            with self.subTest(name):
                brand = os.path.join(self.folder, "brand")
                if os.path.isdir(brand):
                    for f in os.listdir(brand):
                        os.remove(os.path.join(brand, f))
                self.serve(INFO, json_reply(doc))
                r = self.run_exe()
                self.assertEqual(r.rc, 0, r.err_text)
                if err.endswith("\n") or not err:
                    self.assertEqual(r.err_text, err)
                else:
                    self.assertTrue(r.err_text.startswith(err) and r.err_text.count("\n") == 1, r.err_text)
                self.assertTrue(r.out_text.endswith("[nimbra-get] 安装程序已结束。\n"))
                self.assertEqual(sorted(os.listdir(brand)), [file_name] if file_name else [])
                if file_name:
                    self.assertEqual(harness.read_bytes(os.path.join(brand, file_name)), content)


if __name__ == "__main__":
    harness.run_suite(sys.modules[__name__])
