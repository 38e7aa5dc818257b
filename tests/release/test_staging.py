"""The staging copies that make_release.py made: what nimbra-stamp --show
says of them, and one run under Wine against a site on the staging host,
signed with the release's own key, through to the real NSIS installer's
exit status."""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402
from nginx_site import Nginx  # noqa: E402

ARGS = None
STAGING_HOST = "127.0.0.1:47475"
COPIES = [("Alpha", "alpha", "nimbra-get-alpha.TEST-BUILD.exe"),
          ("渠道Ω", "渠道ω", "nimbra-get-_e6_b8_a0_e9_81_93_cf_89.TEST-BUILD.exe")]


def work(*parts):
    return os.path.join(ARGS.work, *parts)


def data(path):
    with open(path, "rb") as f:
        return f.read()


def key_id():
    comment = data(work("installers.pub")).decode().splitlines()[0]
    return comment.rsplit(" ", 1)[1]


class Staging(unittest.TestCase):
    def test_copies_say_test_build_for_the_staging_host(self):
        staging = work("out", "staging")
        self.assertEqual(sorted(os.listdir(staging)), sorted([c[2] for c in COPIES] + ["SHA256SUMS"]))
        release_exe = data(work("out", "nimbra-get-alpha.exe"))
        for code, used, name in COPIES:
            with self.subTest(name):
                r = subprocess.run([ARGS.stamp, "--show", os.path.join(staging, name)], capture_output=True)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                shown = r.stdout.decode()
                self.assertIn("download host: %s\n" % STAGING_HOST, shown)
                self.assertRegex(shown, r"\nbuild: +TEST BUILD")
                self.assertIn("installer key: %s " % key_id(), shown)
                self.assertIn('channel:       "%s" as stamped, "%s" as the program uses it\n' % (code, used), shown)
        self.assertNotEqual(data(os.path.join(staging, COPIES[0][2])), release_exe)

    def test_whole_flow_under_wine(self):
        tmp = tempfile.mkdtemp(prefix="nimbra-staging-")
        self.addCleanup(shutil.rmtree, tmp, True)
        site = os.path.join(tmp, "site")
        installer = data(os.path.join(ARGS.installers, "nsis-x64-user.exe"))

        def put(rel, data):
            path = os.path.join(site, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)

        put("nimbra/setup/2.0.1/setup.exe", installer)
        subprocess.run(["minisign", "-S", "-s", work("installers.key"), "-m",
                        os.path.join(site, "nimbra/setup/2.0.1/setup.exe")], check=True, capture_output=True)
        signature = data(os.path.join(site, "nimbra/setup/2.0.1/setup.exe.minisig"))
        put("nimbra-site/channels/alpha/info.json", json.dumps({"channel": "alpha", "name": "Staging"}))
        put("nimbra/setup/latest.json", json.dumps({"version": "2.0.1", "platforms": {"windows-x86_64": {
            "url": "./2.0.1/setup.exe", "signature": base64.b64encode(signature).decode()}}}))
        nginx = Nginx(tmp, [(STAGING_HOST, fs.make_leaf(ARGS.pki), site)])
        self.addCleanup(nginx.stop)

        exe = os.path.join(tmp, "nimbra-get-alpha.TEST-BUILD.exe")
        shutil.copyfile(work("out", "staging", COPIES[0][2]), exe)
        appdata = os.path.join(tmp, "Roaming")
        os.makedirs(appdata)
        target = harness.Target("windows", exe, None, ARGS.envrun)
        r = target.run(exe, env={"APPDATA": target.native_path(appdata)}, cwd=tmp)
        self.assertEqual(r.err_text, "[nimbra-get] 安装程序退出码: Some(7)\n", r.out_text)
        self.assertIn("[nimbra-get] 渠道: alpha\n", r.out_text)
        self.assertIn("[nimbra-get] 拉取 https://%s/nimbra-site/channels/alpha/info.json\n" % STAGING_HOST,
                      r.out_text)
        self.assertIn("[nimbra-get] 安装包签名已验证: 公钥 %s\n" % key_id(), r.out_text)
        self.assertEqual(r.rc, 0)
        cache = os.path.join(appdata, "xyz.vorlinde.nimbra", "bootstrap-cache")
        self.assertEqual(data(os.path.join(cache, "nsis-ran.txt")), b"nsis-ran\r\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--installers", required=True)
    parser.add_argument("--envrun", required=True)
    parser.add_argument("--stamp", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
