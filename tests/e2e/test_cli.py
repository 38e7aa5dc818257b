"""Whole runs of the real nimbra-get: the channel stamp, its override, the
channel record, the failure report and the exit status, byte for byte."""
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402

T: harness.Target = None
SITE: harness.Site = None
MANIFEST = "/nimbra/setup/latest.json"

EMPTY_STAMP_REPORT = "\n[nimbra-get] 失败: 渠道戳记为空，请重新 stamp\n按回车退出…\n"
BOUND_AT = re.compile(r'^\{\n  "boundAt": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)",\n')


def record_bytes(channel_json: str, bound_at: str) -> bytes:
    return ('{\n  "boundAt": "%s",\n  "channel": %s,\n  "source": "bootstrap"\n}'
            % (bound_at, channel_json)).encode("utf-8")


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.TempFolder()
        self.addCleanup(self.tmp.close)
        self.appdata = os.path.join(self.tmp.path, "Roaming")
        os.makedirs(self.appdata)

        # Every channel is described by an empty document; the manifest is
        # missing, so a run that gets past the channel record ends there.
        SITE.main.routes = {}
        SITE.main.fallback = lambda path: (fs.ok("{}") if path.startswith("/nimbra-site/channels/")
                                           and path.endswith("/info.json") else None)

    def folder(self):
        return os.path.join(self.appdata, "xyz.vorlinde.nimbra")

    def fetch_line(self, channel):
        segment = urllib.parse.quote(channel.encode(), safe="-_.~")
        return f"[nimbra-get] 拉取 {SITE.base}/nimbra-site/channels/{segment}/info.json\n"

    def written_line(self, folder_native):
        return f"[nimbra-get] 已写入 {folder_native}{T.sep}channel.json\n"

    def up_to_record(self, channel, folder_native):
        """What a run prints from the channel line to the manifest line."""
        # The stamp's NUL bytes are shown visibly, like any control character.
        shown = channel.replace("\0", "\\x00")
        return (f"[nimbra-get] 渠道: {shown}\n" + self.fetch_line(channel) + self.written_line(folder_native)
                + f"[nimbra-get] 读取 {SITE.base}{MANIFEST}\n")

    def manifest_missing(self):
        address = SITE.base + MANIFEST
        return f"\n[nimbra-get] 失败: 请求失败 {address}: {address}: status code 404\n按回车退出…\n"

    def assert_reached_manifest(self, r, channel, folder_native):
        self.assertEqual(r.err_text, self.manifest_missing())
        self.assertEqual(r.out_text, self.up_to_record(channel, folder_native))
        self.assertEqual(r.rc, 1)

    def assert_record(self, folder, channel_json):
        data = harness.read_bytes(os.path.join(folder, "channel.json"))
        m = BOUND_AT.match(data.decode("utf-8"))
        self.assertIsNotNone(m, data)
        self.assertEqual(data, record_bytes(channel_json, m.group(1)))
        self.assertFalse(os.path.exists(os.path.join(folder, "channel.json.tmp")))


class Channel(Case):
    def test_effective_channel(self):
        cases = [
            # (name, stamp field, environment, arguments, channel shown, as JSON)
            ("plain", b"abc".ljust(16), {}, [], "abc", '"abc"'),
            ("spaces and capitals", b"  AbC".ljust(16), {}, [], "abc", '"abc"'),
            ("sixteen letters", b"ABCDEFGHIJKLMNOP", {}, [], "abcdefghijklmnop", '"abcdefghijklmnop"'),
            ("NUL padding is part of the code", b"abc".ljust(16, b"\0"), {}, [], "abc" + "\0" * 13,
             '"abc' + "\\u0000" * 13 + '"'),
            ("non-ASCII", "渠道Ä".encode().ljust(16), {}, [], "渠道ä", '"渠道ä"'),
            ("override", b"abc".ljust(16), {"NIMBRA_CHANNEL": " Partner7 "}, [], "partner7", '"partner7"'),
            ("empty override ignored", b"abc".ljust(16), {"NIMBRA_CHANNEL": ""}, [], "abc", '"abc"'),
            ("blank override ignored", b"abc".ljust(16), {"NIMBRA_CHANNEL": " \t "}, [], "abc", '"abc"'),
            ("override needing escapes", b"abc".ljust(16), {"NIMBRA_CHANNEL": 'a"b\\c'}, [], 'a"b\\c',
             '"a\\"b\\\\c"'),
            ("arguments ignored", b"abc".ljust(16), {}, ["--channel", "zzz", "/?", "-h"], "abc", '"abc"'),
        ]
        for name, field, env, args, shown, as_json in cases:
            with self.subTest(name):
                exe = harness.stamp_raw(T.exe, os.path.join(self.tmp.path, T.exe_name), field)
                r = T.run(exe, env={"APPDATA": T.native_path(self.appdata), **env}, args=args)
                self.assert_reached_manifest(r, shown, T.native_path(self.folder()))
                self.assert_record(self.folder(), as_json)

    def test_stamped_by_the_tool(self):
        exe = T.stamped(self.tmp.path, "  AbC")
        r = T.run(exe, env={"APPDATA": T.native_path(self.appdata)})
        self.assert_reached_manifest(r, "abc", T.native_path(self.folder()))

    def test_empty_stamp_fails_whatever_the_input(self):
        exe = T.unstamped(self.tmp.path)
        cases = [
            ("empty input", {}, b""),
            ("a line and more", {}, b"line\nmore\n"),
            ("no line feed", {}, b"x"),
            ("no standard input", {}, None),
            ("override does not help", {"NIMBRA_CHANNEL": "abc"}, b"\n"),
        ]
        for name, env, stdin in cases:
            with self.subTest(name):
                r = T.run(exe, env={"APPDATA": T.native_path(self.appdata), **env}, stdin=stdin)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err_text, EMPTY_STAMP_REPORT)
                self.assertEqual(r.rc, 1)
                self.assertFalse(os.path.exists(self.folder()))

    def test_failure_waits_for_enter(self):
        exe = T.unstamped(self.tmp.path)
        p = T.popen(exe, env={"APPDATA": T.native_path(self.appdata)})
        try:
            deadline = time.monotonic() + 60
            err = b""
            # The prompt comes before the wait; read it while the program waits.
            while not err.endswith("按回车退出…\n".encode()) and time.monotonic() < deadline:
                chunk = os.read(p.stderr.fileno(), 4096)
                if not chunk:
                    break
                err += chunk
            self.assertEqual(err.decode(), EMPTY_STAMP_REPORT)
            time.sleep(0.5)
            self.assertIsNone(p.poll(), "must wait for a line of input")
            p.stdin.write(b"\n")
            p.stdin.flush()
            self.assertEqual(p.wait(timeout=60), 1)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            for s in (p.stdin, p.stdout, p.stderr):
                s.close()


class AppData(Case):
    def setUp(self):
        super().setUp()
        self.exe = T.stamped(self.tmp.path, "abc")

    def test_trailing_separator_is_not_doubled(self):
        for value in (T.native_path(self.appdata), T.native_path(self.appdata) + T.sep):
            with self.subTest(value):
                r = T.run(self.exe, env={"APPDATA": value})
                self.assert_reached_manifest(r, "abc", T.native_path(self.folder()))

    def test_empty_value_is_the_current_folder(self):
        cwd = os.path.join(self.tmp.path, "cwd")
        os.makedirs(cwd)
        r = T.run(self.exe, env={"APPDATA": ""}, cwd=cwd)
        self.assert_reached_manifest(r, "abc", "xyz.vorlinde.nimbra")
        self.assert_record(os.path.join(cwd, "xyz.vorlinde.nimbra"), '"abc"')

    def test_unset(self):
        r = T.run(self.exe, unset=["APPDATA"])
        self.assertEqual(r.out_text, "[nimbra-get] 渠道: abc\n" + self.fetch_line("abc"))
        self.assertEqual(r.err_text, "\n[nimbra-get] 失败: 未找到 APPDATA 环境变量\n按回车退出…\n")
        self.assertEqual(r.rc, 1)

    def test_file_where_the_folder_should_be(self):
        harness.write_bytes(self.folder(), b"not a folder")
        r = T.run(self.exe, env={"APPDATA": T.native_path(self.appdata)})
        self.assertEqual(r.out_text, "[nimbra-get] 渠道: abc\n" + self.fetch_line("abc"))
        code = 183 if T.windows else 17  # ERROR_ALREADY_EXISTS / EEXIST
        self.assertRegex(r.err_text, r"^\n\[nimbra-get\] 失败: 创建 AppData: \S.*\S \(os error %d\)\n按回车退出…\n$" % code)
        self.assertEqual(r.rc, 1)
        self.assertEqual(harness.read_bytes(self.folder()), b"not a folder")

    def test_missing_parents_are_created(self):
        deep = os.path.join(self.appdata, "a", "b")
        r = T.run(self.exe, env={"APPDATA": T.native_path(deep)})
        self.assert_reached_manifest(r, "abc", T.native_path(os.path.join(deep, "xyz.vorlinde.nimbra")))
        self.assert_record(os.path.join(deep, "xyz.vorlinde.nimbra"), '"abc"')

    def test_existing_record_and_stale_temporary_file(self):
        os.makedirs(self.folder())
        harness.write_bytes(os.path.join(self.folder(), "channel.json"),
            b'{"channel": "old", "other": [1, 2, 3], "padding": "' + b"x" * 300 + b'"}\n')
        harness.write_bytes(os.path.join(self.folder(), "channel.json.tmp"), b"y" * 1000)
        r = T.run(self.exe, env={"APPDATA": T.native_path(self.appdata)})
        self.assert_reached_manifest(r, "abc", T.native_path(self.folder()))
        self.assert_record(self.folder(), '"abc"')
        self.assertEqual(sorted(os.listdir(self.folder())), ["brand", "channel.json"])


class Image(unittest.TestCase):
    def test_marker_occurs_once(self):
        data = harness.read_bytes(T.exe)
        self.assertEqual(data.count(harness.MARKER), 1)
        at = data.index(harness.MARKER)
        self.assertEqual(data[at:at + 28], harness.MARKER + b" " * 16 + b"@@")


class WindowsConsole(Case):
    """Under a pseudo-terminal Wine gives the program a real console whose
    code page is not UTF-8; the Chinese text must still arrive intact."""

    def run_in_console(self, exe, keys):
        cmd = " ".join(["wine", T.envrun, "-s", "APPDATA=" + T.native_path(self.appdata).replace("\\", "\\\\"),
                        "--", T.native_path(exe).replace("\\", "\\\\")])
        env = dict(os.environ, WINEDEBUG="-all")
        p = subprocess.Popen(["script", "-qec", "stty cols 500; " + cmd, "/dev/null"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Type the keys late, so that they reach the console's input while
            # the program waits for them.
            time.sleep(2)
            out, _ = p.communicate(keys, timeout=90)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        screen = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).replace(b"\r", b"")
        return p.returncode, screen.decode("utf-8")

    def test_chinese_lines_arrive_intact(self):
        if not T.windows:
            self.skipTest("Windows console only")
        rc, screen = self.run_in_console(T.stamped(self.tmp.path, "abc"), b"\r")
        self.assertEqual(rc, 1, screen)
        self.assertIn(self.up_to_record("abc", T.native_path(self.folder())), screen)
        self.assertIn(self.manifest_missing()[1:], screen)

    def test_failure_report_and_enter_on_a_console(self):
        if not T.windows:
            self.skipTest("Windows console only")
        rc, screen = self.run_in_console(T.unstamped(self.tmp.path), b"\r")
        self.assertEqual(rc, 1, screen)
        self.assertIn("[nimbra-get] 失败: 渠道戳记为空，请重新 stamp\n按回车退出…\n", screen)


if __name__ == "__main__":
    harness.run_suite(sys.modules[__name__])
