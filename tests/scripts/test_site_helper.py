"""scripts/lib/site.sh, the local HTTPS site of scripts/demo and
scripts/bench: it serves a folder over HTTPS with its own CA and stops
cleanly, and when nginx cannot start or does not answer it fails at once with
nginx's reason, leaving no nginx behind."""
import argparse
import gzip
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
# Ports of this test only.
SERVES, TAKEN, UNTRUSTED = 47461, 47460, 47462

# Starts the site on $HOST, says "ready PID" and stops it after a line on stdin.
DRIVER = r"""
set -euo pipefail
prog=site-test
. "$SOURCE/scripts/lib/common.sh"
. "$SOURCE/scripts/lib/site.sh"
site_pki "$WORK/pki" "site test CA"
site_config "$WORK/run" "$WORK/root" "$HOST" "$WORK/pki"
site_start "$WORK/run" "$HOST" "${CA:-$WORK/pki/ca.pem}" /probe.json
echo "ready $site_nginx_pid"
read -r _
site_stop
echo stopped
"""


def bash(script, env, **kw):
    return subprocess.Popen(["bash", "-c", script], env={**os.environ, "SOURCE": ARGS.source, **env},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def helper(script, *args):
    """Runs script with the helper sourced; $1... are args."""
    return subprocess.run(["bash", "-c", 'set -euo pipefail; prog=site-test; . "$0/scripts/lib/common.sh";'
                           ' . "$0/scripts/lib/site.sh"; ' + script, ARGS.source, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


class SiteHelper(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbra-site-test-")
        self.addCleanup(shutil.rmtree, self.work)
        self.addCleanup(self.kill_leftovers)
        self.root = os.path.join(self.work, "root")
        os.makedirs(self.root)
        self.json = b'{"version": "1.0", "notes": "' + b"x" * 200 + b'"}'
        self.exe = bytes(range(256)) * 64
        self.put("probe.json", self.json)
        self.put("setup.exe", self.exe)

    def put(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def nginx_pids(self):
        """nginx processes of this test: their command line or their open
        files (a worker's logs) lie in its folder."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != "nginx":
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    mine = self.work.encode() in f.read()
                fds = "/proc/%s/fd" % pid
                mine = mine or any(os.readlink(os.path.join(fds, fd)).startswith(self.work)
                                   for fd in os.listdir(fds))
            except OSError:
                continue
            if mine:
                pids.append(int(pid))
        return pids

    def kill_leftovers(self):
        for pid in self.nginx_pids():
            os.kill(pid, signal.SIGKILL)

    def assert_port_free(self, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        finally:
            s.close()

    def fail_run(self, env):
        """Runs the driver where it must fail; returns its stderr and seconds."""
        start = time.monotonic()
        p = bash(DRIVER, env, stdin=subprocess.DEVNULL)
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            self.fail("the helper still ran after 60 s: " + err)
        seconds = time.monotonic() - start
        self.assertNotEqual(p.returncode, 0, err)
        self.assertNotIn("ready", out)
        self.assertEqual(self.nginx_pids(), [], "nginx left running")
        return err, seconds

    def get(self, port, path, ca):
        ctx = ssl.create_default_context(cafile=ca)
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
        try:
            conn.request("GET", path, headers={"Accept-Encoding": "gzip", "User-Agent": "site-test/1"})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.getheader("Content-Encoding"), r.read()
        finally:
            conn.close()

    def test_serves_the_folder_over_https_and_stops(self):
        host = "127.0.0.1:%d" % SERVES
        p = bash(DRIVER, {"WORK": self.work, "HOST": host}, stdin=subprocess.PIPE)
        try:
            line = p.stdout.readline()
            if not line.startswith("ready "):
                p.kill()
                self.fail(line + p.communicate()[1])
            pid = int(line.split()[1])
            ca = os.path.join(self.work, "pki", "ca.pem")

            status, kind, coding, body = self.get(SERVES, "/probe.json", ca)
            self.assertEqual((status, kind, coding), (200, "application/json", "gzip"))
            self.assertEqual(gzip.decompress(body), self.json)
            status, kind, coding, body = self.get(SERVES, "/setup.exe", ca)
            self.assertEqual((status, kind, coding, body), (200, "application/octet-stream", None, self.exe))
            self.assertEqual(self.get(SERVES, "/missing.json", ca)[0], 404)

            out, err = p.communicate("\n", timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual((p.returncode, out, err), (0, "stopped\n", ""))
        # Gone, and by its own shutdown: a killed nginx leaves its pid file.
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertFalse(os.path.exists(os.path.join(self.work, "run", "nginx.pid")))
        self.assert_port_free(SERVES)

        # scripts/demo and scripts/bench read these fields of the access log.
        with open(os.path.join(self.work, "run", "access.log")) as f:
            lines = [l.split(" ", 5) for l in f.read().splitlines()]
        self.assertEqual([(l[0], l[1]) for l in lines[-3:]],
                         [("/probe.json", "200"), ("/setup.exe", "200"), ("/missing.json", "404")])
        uri, status, size, protocol, cipher, agent = lines[-2]
        self.assertEqual((size, agent), (str(len(self.exe)), '"site-test/1"'))
        self.assertRegex(protocol, r"^TLSv1\.[23]$")
        self.assertTrue(cipher)

    def test_certificates_are_made_once_and_again_when_incomplete(self):
        pki = os.path.join(self.work, "pki")
        files = ("ca.pem", "ca.key", "site.pem", "site.key")

        def read():
            out = {}
            for n in files:
                with open(os.path.join(pki, n), "rb") as f:
                    out[n] = f.read()
            return out

        def verify():
            r = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(pki, "ca.pem"),
                                os.path.join(pki, "site.pem")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        self.assertEqual(helper('site_pki "$1" "site test CA"', pki).returncode, 0)
        first = read()
        verify()
        self.assertEqual(helper('site_pki "$1" "site test CA"', pki).returncode, 0)
        self.assertEqual(read(), first)
        # A set cut short (site.pem is written last) is made anew, whole.
        os.remove(os.path.join(pki, "site.pem"))
        r = helper('site_pki "$1" "site test CA"', pki)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        second = read()
        self.assertNotEqual(second["ca.pem"], first["ca.pem"])
        verify()
        self.assertEqual(sorted(os.listdir(pki)), sorted(files))

    def test_a_taken_port_fails_at_once_with_nginxs_reason(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", TAKEN))
        holder.listen()
        self.addCleanup(holder.close)
        err, seconds = self.fail_run({"WORK": self.work, "HOST": "127.0.0.1:%d" % TAKEN})
        self.assertIn("bind() to 127.0.0.1:%d failed (98: Address already in use)" % TAKEN, err)
        self.assertTrue(err.endswith("site-test: failed: nginx did not start (exit status 1)\n"), err)
        # nginx tries to bind for about 2.5 s before it gives up.
        self.assertLess(seconds, 10)

    def test_no_answer_with_the_given_ca_fails_and_stops_nginx(self):
        # nginx runs, but its certificate is not from the CA that is trusted.
        other = os.path.join(self.work, "other")
        helper('site_pki "$1" "another CA"', other)
        host = "127.0.0.1:%d" % UNTRUSTED
        err, seconds = self.fail_run({"WORK": self.work, "HOST": host, "CA": os.path.join(other, "ca.pem"),
                                      "site_wait": "2"})
        self.assertTrue(err.endswith("site-test: failed: nginx did not answer https://%s/probe.json within 2s\n"
                                     % host), err)
        self.assertLess(seconds, 10)
        self.assert_port_free(UNTRUSTED)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
