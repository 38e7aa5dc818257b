"""Whole runs of nimbra-check against real sites: one nginx over HTTPS with a
server for each kind of certificate (good, expired, from a CA no copy trusts,
expiring in 10 days) and one whose site is switched from case to case, since
latest.json is one per host. Keys and signatures come from Debian's minisign,
certificates from the openssl command, installers are real NSIS and MSI
files. Each defect is checked for its step's verdict in --json, the exit
status and, for a failure, the exact line the user would see."""
import argparse
import base64
import json
import os
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import fixture_server as fs  # noqa: E402
import harness  # noqa: E402
from nginx_site import Nginx  # noqa: E402

ARGS = None
W = None  # the sites, keys and copies of this run (World)

IP = "127.0.0.1"
GOOD, EXPIRED, UNTRUSTED, SOON, CASES = (f"{IP}:{p}" for p in range(47470, 47475))
INSTALLER = "nimbra-setup.exe"
FAILED = "[nimbra-get] 失败: "
RUN_TIMEOUT = 120


def run(*args):
    """Runs a tool that makes a fixture; its output shows when it fails."""
    p = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit status {p.returncode}\n"
                           + (p.stdout + p.stderr).decode("utf-8", "replace"))
    return p


def minisign_key(folder, name):
    """A minisign key pair without password; returns (pub, key, key id as minisign names it)."""
    pub, key = os.path.join(folder, name + ".pub"), os.path.join(folder, name + ".key")
    run("minisign", "-G", "-W", "-p", pub, "-s", key)
    with open(pub) as f:
        comment = f.readline().strip()
    assert comment.startswith("untrusted comment: minisign public key "), comment
    return pub, key, comment.rsplit(" ", 1)[1]


def minisig(folder, key, data, name=INSTALLER):
    """The text of the .minisig that minisign writes for `data` saved as
    `name` (its trusted comment names the file)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    harness.write_bytes(path, data)
    run("minisign", "-S", "-s", key, "-m", path)
    with open(path + ".minisig") as f:
        return f.read()


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Pki:
    """Server certificates for 127.0.0.1, made with the openssl command."""

    def __init__(self, folder, test_ca):
        self.folder = folder
        os.makedirs(folder)
        self.ca = (os.path.join(test_ca, "ca.pem"), os.path.join(test_ca, "ca.key"))
        self.ext = self.path("leaf.ext")
        with open(self.ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        self.serial = 0x5EED

    def path(self, name):
        return os.path.join(self.folder, name)

    def request(self, name):
        key, csr = self.path(name + ".key"), self.path(name + ".csr")
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
        run("openssl", "req", "-new", "-key", key, "-subj", f"/CN={name} 127.0.0.1", "-out", csr)
        return key, csr

    def signed(self, name, days, ca=None):
        """Valid from now for `days` days, signed by `ca` (the test CA by default)."""
        key, csr = self.request(name)
        ca_pem, ca_key = ca or self.ca
        self.serial += 1
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
            str(self.serial), "-days", str(days), "-sha256", "-extfile", self.ext, "-out", self.path(name + ".pem"))
        return self.path(name + ".pem"), key

    def expired(self, name):
        """Signed by the test CA, valid only in January 2020: `openssl x509`
        cannot date a certificate in the past, `openssl ca` can."""
        key, csr = self.request(name)
        db = self.path("ca-db")
        os.makedirs(os.path.join(db, "new"))
        harness.write_bytes(os.path.join(db, "index.txt"), b"")
        harness.write_bytes(os.path.join(db, "serial"), b"5EED01\n")
        conf = self.path("ca.cnf")
        with open(conf, "w") as f:
            f.write(f"""[ca]
default_ca = throwaway
[throwaway]
database = {db}/index.txt
new_certs_dir = {db}/new
serial = {db}/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
""")
        run("openssl", "ca", "-batch", "-config", conf, "-cert", self.ca[0], "-keyfile", self.ca[1],
            "-notext", "-startdate", "20200101000000Z", "-enddate", "20200131000000Z",
            "-extfile", self.ext, "-in", csr, "-out", self.path(name + ".pem"))
        return self.path(name + ".pem"), key


# The installer only under gz/ (no length, no progress) and under chunked/,
# where a body filter drops the length.
LOCATIONS = """
    location /nimbra/setup/gz/ { gzip_types application/octet-stream; }
    location /nimbra/setup/chunked/ {
      sub_filter_types application/octet-stream;
      sub_filter '@@not-in-any-installer@@' '';
    }"""


@dataclass
class Case:
    """A site whose one channel is the case's name (a defect's site is served
    by the switched server)."""
    name: str
    installer: str = "signed-x64"       # a file of World.installers
    path: str = "1.0/" + INSTALLER      # under /nimbra/setup/
    signature: str = "base64"           # how the manifest entry's signature is made (World.signature)
    serve: bool = True                  # the installer is on the site
    expect: dict = field(default_factory=dict)  # step -> result; every other step ok
    status: int = 0
    line: object = None                 # the user's line of the failing step: exact, or (start, end)
    mention: dict = field(default_factory=dict)  # step -> {column: text it holds}

    def address(self, host=CASES):
        return f"https://{host}/nimbra/setup/{self.path}"


class World:
    """Everything made once per run: PKI, keys, installers, sites, nginx,
    stamped copies."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.pki = Pki(os.path.join(tmp, "pki"), ARGS.pki)
        other_ca = os.path.join(tmp, "other-ca")
        os.makedirs(other_ca)
        fs.make_ca(other_ca)
        certs = {
            GOOD: self.pki.signed("good", 365),
            EXPIRED: self.pki.expired("expired"),
            UNTRUSTED: self.pki.signed("untrusted", 365, ca=(os.path.join(other_ca, "ca.pem"),
                                                             os.path.join(other_ca, "ca.key"))),
            SOON: self.pki.signed("soon", 10),
        }
        certs[CASES] = certs[GOOD]
        keys = os.path.join(tmp, "keys")
        os.makedirs(keys)
        self.pub, self.key, self.key_id = minisign_key(keys, "installers")
        self.other_pub, _, self.other_key_id = minisign_key(keys, "other")
        self.installers = self.make_installers(os.path.join(tmp, "installers"))
        self.scratch = os.path.join(tmp, "signing")

        self.sites = os.path.join(tmp, "sites")
        good = os.path.join(self.sites, "good")
        for channel in ("good", "good-b", "alpha"):
            self.write_site(good, Case(channel), GOOD)
        for case in CASES_OF_COPIES + SIGNATURE_CASES:
            self.write_site(os.path.join(self.sites, "cases", case.name), case, CASES)
        self.switched = os.path.join(self.sites, "case")
        self.nginx = Nginx(tmp, [(host, cert, self.switched if host == CASES else good)
                                 for host, cert in certs.items()], LOCATIONS)

        self.copies = os.path.join(tmp, "copies")
        os.makedirs(self.copies)

    def make_installers(self, folder):
        """The fixture installers, and the x64 one Authenticode-signed by a
        code-signing certificate of our own."""
        os.makedirs(folder)
        given = {"x64": "nsis-x64-user.exe", "x86": "nsis-x86-user.exe", "admin": "nsis-x64-admin.exe",
                 "msi": "package.msi"}
        files = {k: os.path.join(ARGS.installers, v) for k, v in given.items()}
        cert, key = os.path.join(folder, "publisher.pem"), os.path.join(folder, "publisher.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", key,
            "-out", cert, "-subj", "/CN=nimbra-get test publisher", "-addext", "extendedKeyUsage=codeSigning")
        files["signed-x64"] = os.path.join(folder, "signed-x64.exe")
        run("osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "nimbra test installer",
            "-in", files["x64"], "-out", files["signed-x64"])
        return {k: harness.read_bytes(v) for k, v in files.items()}

    def signature(self, case, data):
        """The manifest's "signature" for `case` (None: no such key)."""
        folder = os.path.join(self.scratch, case.name)
        kind = case.signature
        if kind == "none":
            return None
        if kind == "base64":
            return b64(minisig(folder, self.key, data))
        if kind == "text":
            return minisig(folder, self.key, data)
        if kind == "other-build":
            return b64(minisig(folder, self.key, self.installers["x64"]))
        if kind == "link":
            return f"./{case.path}.minisig"
        if kind == "comment-edited":
            text = minisig(folder, self.key, data)
            lines = text.split("\n")
            assert lines[2].startswith("trusted comment: "), text
            lines[2] += " (1.0.1)"
            return b64("\n".join(lines))
        if kind == "other-name":
            return b64(minisig(folder, self.key, data, name="nimbra-setup-1.0.exe"))
        raise ValueError(kind)

    def write_site(self, root, case, host):
        def put(rel, data):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            harness.write_bytes(path, data.encode() if isinstance(data, str) else data)

        put(f"nimbra-site/channels/{case.name}/info.json", json.dumps(
            {"channel": case.name, "name": f"Nimbra {case.name}", "logoUrl": f"https://{host}/brand/logo.png"}))
        if os.path.exists(os.path.join(root, "nimbra", "setup", "latest.json")):
            return  # a further channel of the same site
        put("brand/logo.png", b"\x89PNG\r\n\x1a\nlogo")
        data = self.installers[case.installer]
        entry = {"url": "./" + case.path}
        signature = self.signature(case, data)
        if signature is not None:
            entry["signature"] = signature
        if case.signature == "link":
            put(f"nimbra/setup/{case.path}.minisig", minisig(os.path.join(self.scratch, case.name), self.key, data))
        put("nimbra/setup/latest.json", json.dumps(
            {"version": "1.0", "platforms": {"windows-x86_64": entry, "darwin-aarch64": {"url": "./1.0/x.dmg"}}}))
        if case.serve:
            put(f"nimbra/setup/{case.path}", data)

    def switch_to(self, case):
        """Points the switched server at the case's site."""
        link = self.switched + ".new"
        os.symlink(os.path.join(self.sites, "cases", case.name), link)
        os.replace(link, self.switched)

    def copy(self, code, folder=None):
        """A copy of the test build stamped with `code`."""
        folder = folder or self.copies
        os.makedirs(folder, exist_ok=True)
        out = os.path.join(folder, f"nimbra-get-{code}.exe")
        if not os.path.exists(out):
            run(ARGS.stamp, "--force", "--channel", code, "-o", out, ARGS.exe)
        return out

    def stop(self):
        self.nginx.stop()


def check(*args):
    """Runs nimbra-check; returns (status, standard output, standard error)."""
    p = subprocess.run([ARGS.check, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


# The defects served to stamped copies of the test build (which check no
# signature); the copy's own step is a warning: it is a test build.
CASES_OF_COPIES = [
    Case("no-installer", serve=False, path="1.0/nimbra-setup-missing.exe",
         expect={"download": "fail"}, status=1,
         line=FAILED + "下载失败 {a}: {a}: status code 404"),
    # Windows' text for error 193 holds "%1" where a name would go: only the
    # line's beginning and end are fixed here.
    Case("msi", installer="msi", path="1.0/nimbra-setup.msi", expect={"installer": "fail"}, status=1,
         line=(FAILED + "启动安装包失败: ", " is not a valid Win32 application. (os error 193)"),
         mention={"installer": {"fix": "put a small .exe in front of the MSI"}}),
    Case("admin", installer="admin", expect={"installer": "fail", "authenticode": "warning"}, status=1,
         line=FAILED + "启动安装包失败: The requested operation requires elevation. (os error 740)",
         mention={"installer": {"detail": "requireAdministrator"}}),
    Case("x86", installer="x86", expect={"authenticode": "warning"},
         mention={"installer": {"detail": "WoW64"}}),
    Case("no-authenticode", installer="x64", expect={"authenticode": "warning"},
         mention={"authenticode": {"fix": "SmartScreen"}}),
    # The client drops Content-Encoding as it decodes: a gzipped installer
    # shows as one without a length, and the fix names gzip.
    Case("gzip", path="gz/" + INSTALLER, expect={"download": "warning"},
         mention={"download": {"detail": "no Content-Length", "fix": "gzip_types"}}),
    Case("no-length", path="chunked/" + INSTALLER, expect={"download": "warning"},
         mention={"download": {"detail": "no Content-Length"}}),
]

# The signature's defects, checked with --channel and --public-key (keys made
# here), all on the Authenticode-signed x64 installer.
SIGNATURE_CASES = [
    Case("other-build", signature="other-build", expect={"signature": "fail"}, status=1,
         line=FAILED + "安装包签名无效: signature does not match the file"),
    Case("link", signature="link", expect={"signature": "fail"}, status=1,
         line=FAILED + "安装包签名无效: not a minisign signature: invalid base64 (length 30 is not a multiple of 4)",
         mention={"signature": {"fix": "put the content of the .minisig file there"}}),
    Case("comment-edited", signature="comment-edited", expect={"signature": "fail"}, status=1,
         line=FAILED + "安装包签名无效: trusted comment signature does not match",
         mention={"signature": {"fix": "sign the installer again"}}),
    # The .minisig's text in place of its base64: as good.
    Case("text-signature", signature="text"),
    # The bytes are right, but they were signed as another file: refused.
    Case("comment-name", signature="other-name", expect={"signature": "fail"}, status=1,
         line=FAILED + '安装包签名无效: the signature is for file "nimbra-setup-1.0.exe", not for "nimbra-setup.exe"',
         mention={"signature": {"fix": 'users save the installer as "nimbra-setup.exe": sign it under that name'}}),
    Case("unsigned-entry", signature="none", expect={"signature": "fail"}, status=1,
         line=FAILED + "安装包缺少签名: {a}"),
]


def case_named(name):
    return next(c for c in CASES_OF_COPIES + SIGNATURE_CASES if c.name == name)


class CheckCase(unittest.TestCase):
    maxDiff = None

    def run_json(self, *args, status):
        rc, out, err = check("--json", *args)
        self.assertEqual(rc, status, out + err)
        report = json.loads(out)
        self.assertEqual(report["status"], status)
        return report

    def steps_of(self, copy):
        names = [s["step"] for s in copy["steps"]]
        self.assertEqual(len(names), len(set(names)), names)
        return {s["step"]: s for s in copy["steps"]}

    def assert_steps(self, copy, expect, others="ok"):
        """Each step in `expect` has that result; every other step `others`."""
        steps = self.steps_of(copy)
        self.assertLessEqual(set(expect), set(steps), steps)
        for name, step in steps.items():
            want = expect.get(name, others)
            self.assertEqual(step["result"], want, f"{name}: {json.dumps(step, ensure_ascii=False)}")
            if want == "fail":
                self.assertTrue(step["fix"], step)
        return steps

    def assert_case(self, copy, case, host=CASES, copy_step=None):
        expect = dict(case.expect)
        if copy_step:
            expect["copy"] = copy_step
        steps = self.assert_steps(copy, expect)
        self.assertIn(f"tls {host}", steps)
        if case.line:
            failing = [s for s in steps.values() if s["result"] == "fail"]
            self.assertEqual(len(failing), 1, failing)
            line = failing[0]["user_sees"]
            if isinstance(case.line, tuple):
                self.assertTrue(line.startswith(case.line[0]) and line.endswith(case.line[1]), line)
            else:
                self.assertEqual(line, case.line.format(a=case.address(host)))
        for name, columns in case.mention.items():
            for column, text in columns.items():
                self.assertIn(text, steps[name][column], steps[name])


class SiteChecks(CheckCase):
    def test_good_site(self):
        # By hand with the key: nothing to report.
        report = self.run_json("--host", GOOD, "--channel", "good", "--public-key", W.pub, status=0)
        (copy,) = report["copies"]
        steps = self.assert_steps(copy, {})
        self.assertEqual(list(steps), ["channel", "info.json", "logo", "latest.json", "download", "signature",
                                       "installer", "authenticode", f"tls {GOOD}"])
        self.assertEqual((copy["file"], copy["host"], copy["channel_used"]), (None, GOOD, "good"))
        self.assertIn(f"verified with key {W.key_id}", steps["signature"]["detail"])
        self.assertIn("requestedExecutionLevel asInvoker", steps["installer"]["detail"])
        self.assertIn("with a length (users see progress)", steps["download"]["detail"])
        self.assertIn('chain ends in root "', steps[f"tls {GOOD}"]["detail"])
        self.assertEqual((report["failures"], report["warnings"]), (0, 0))

        # A folder of two copies: each is checked with its own channel, and
        # says that it is a test build.
        folder = os.path.join(W.tmp, "folder")
        W.copy("good", folder)
        W.copy("good-b", folder)
        report = self.run_json("--host", GOOD, folder, status=0)
        self.assertEqual([c["channel_used"] for c in report["copies"]], ["good-b", "good"])  # by file name
        downloads = []
        for copy in report["copies"]:
            steps = self.assert_steps(copy, {"copy": "warning"})
            self.assertIn("TEST BUILD", steps["copy"]["detail"])
            self.assertIn("this copy runs installers without a signature check", steps["signature"]["detail"])
            downloads.append(steps["download"]["detail"])
        # Both meet the same installer: it is fetched once.
        self.assertTrue(downloads[1].endswith(f" (downloaded once, for {report['copies'][0]['file']} at "
                                              f"https://{GOOD})"), downloads[1])
        self.assertEqual((report["failures"], report["warnings"]), (0, 2))

    def test_missing_info_json(self):
        address = f"https://{GOOD}/nimbra-site/channels/nochan/info.json"
        report = self.run_json("--host", GOOD, W.copy("nochan"), status=1)
        (copy,) = report["copies"]
        steps = self.assert_steps(copy, {"copy": "warning", "info.json": "fail"})
        self.assertEqual(steps["info.json"]["user_sees"], f"{FAILED}请求失败 {address}: {address}: status code 404")
        self.assertIn("upload the channel's info.json", steps["info.json"]["fix"])
        # No info.json, no logo to fetch; the rest of the site is still checked.
        self.assertNotIn("logo", steps)
        self.assertIn("download", steps)

    def test_defects_met_by_copies(self):
        for case in CASES_OF_COPIES:
            with self.subTest(case.name):
                W.switch_to(case)
                report = self.run_json("--host", CASES, W.copy(case.name), status=case.status)
                (copy,) = report["copies"]
                self.assertEqual(copy["channel_used"], case.name)
                self.assert_case(copy, case, copy_step="warning")

    def test_signature_defects(self):
        for case in SIGNATURE_CASES:
            with self.subTest(case.name):
                W.switch_to(case)
                report = self.run_json("--host", CASES, "--channel", case.name, "--public-key", W.pub,
                                       status=case.status)
                self.assert_case(report["copies"][0], case)

    def test_a_copy_brings_its_own_key(self):
        # A copy built with an installer key is checked with that key, read
        # from its build facts: the good site's installer is signed with
        # another one, so the check fails where the copy would.
        if not ARGS.signed_exe:
            self.skipTest("this build has no program with a test installer key")
        with open(ARGS.signed_pub) as f:
            copy_key_id = f.readline().strip().rsplit(" ", 1)[1]
        out = os.path.join(W.copies, "signed", "nimbra-get-good.exe")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        run(ARGS.stamp, "--force", "--channel", "good", "-o", out, ARGS.signed_exe)
        report = self.run_json("--host", GOOD, out, status=1)
        steps = self.assert_steps(report["copies"][0], {"copy": "warning", "signature": "fail"})
        self.assertIn(f"installer key {copy_key_id}", steps["copy"]["detail"])
        self.assertEqual(steps["signature"]["user_sees"],
                         f"{FAILED}安装包签名无效: signed by key {W.key_id}, expected key {copy_key_id}")

    def test_signature_by_another_key(self):
        # The good site's installer is signed with the installers' key; this
        # check expects the other one (the program would download nothing).
        report = self.run_json("--host", GOOD, "--channel", "good", "--public-key", W.other_pub, status=1)
        steps = self.assert_steps(report["copies"][0], {"signature": "fail"})
        self.assertEqual(steps["signature"]["user_sees"],
                         f"{FAILED}安装包签名无效: signed by key {W.key_id}, expected key {W.other_key_id}")
        self.assertIn(W.other_key_id, steps["signature"]["fix"])

    def test_certificates(self):
        copy = W.copy("good")
        refused = "Connection Failed: tls connection init failed: certificate verify failed: "
        # (server, tls result, exit status, why the handshake fails, what the tls row and its fix say)
        for host, result, status, reason, detail, fix in [
            (EXPIRED, "fail", 1, "certificate has expired", "valid until 2020-01-31 00:00:00 UTC (expired ",
             "the certificate has expired"),
            (UNTRUSTED, "fail", 1, "unable to get local issuer certificate",
             'chain ends at issuer "CN = nimbra-get untrusted test CA"', "the chain ends in none of this copy's "),
            (SOON, "warning", 0, None, ' days left), chain ends in root "O = nimbra-get tests, CN = nimbra-get test CA"',
             "renew the certificate now"),
        ]:
            with self.subTest(host):
                report = self.run_json("--host", host, copy, status=status)
                steps = self.steps_of(report["copies"][0])
                tls = steps[f"tls {host}"]
                self.assertEqual(tls["result"], result, tls)
                self.assertIn(detail, tls["detail"])
                self.assertIn(fix, tls["fix"])
                if reason:
                    self.assertIn(f"handshake failed: {reason}", tls["detail"])
                    # The user's first request fails on it; no other host is met.
                    address = f"https://{host}/nimbra-site/channels/good/info.json"
                    self.assertEqual(steps["info.json"]["result"], "fail")
                    self.assertEqual(steps["info.json"]["user_sees"],
                                     f"{FAILED}请求失败 {address}: {address}: {refused}{reason}")
                    self.assertEqual([n for n in steps if n.startswith("tls ")], [f"tls {host}"])
                else:
                    # The logo comes from the good server: a row of its own.
                    self.assert_steps(report["copies"][0], {"copy": "warning", f"tls {host}": "warning"})
                    self.assertRegex(tls["detail"], r"\((9|10) days left\)")

    def test_table_for_a_failure(self):
        address = f"https://{GOOD}/nimbra-site/channels/nochan/info.json"
        saved = os.path.join(W.tmp, "nochan.json")
        rc, out, err = check("--host", GOOD, "--channel", "nochan", "--json-out", saved)
        self.assertEqual((rc, err), (1, ""))
        with open(saved, encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["status"], 1)
        self.assertEqual(self.steps_of(report["copies"][0])["info.json"]["user_sees"],
                         f"{FAILED}请求失败 {address}: {address}: status code 404")
        self.assertIn(
            f"  info.json            FAIL     {address}\n"
            f"                                users see: {FAILED}请求失败 {address}: {address}: status code 404\n"
            "                                           (the request failed: no connection, DNS, TLS, or a status "
            "of 400 or more)\n"
            "                                fix:       upload the channel's info.json to "
            f"{address} (the folder is the channel as used, \"nochan\")\n", out)
        self.assertTrue(out.startswith(f"nimbra-check: channel \"nochan\" at https://{GOOD}\n"), out)
        self.assertTrue(out.endswith("nimbra-check: 1 channel checked: 1 failure, 0 warnings (exit status 1)\n"), out)

    def test_strict(self):
        # A warning alone (no Authenticode) passes, and fails with --strict.
        case = case_named("no-authenticode")
        W.switch_to(case)
        args = ("--host", CASES, "--channel", case.name)
        self.assertEqual(check(*args)[0], 0)
        self.assertEqual(check("--strict", *args)[0], 1)
        self.assertEqual(check("--strict", "--host", GOOD, "--channel", "good")[0], 0)

    def test_wrong_arguments(self):
        copy = W.copy("good")
        empty = os.path.join(W.tmp, "no-exe")
        os.makedirs(empty, exist_ok=True)
        bad_key = os.path.join(W.tmp, "bad.pub")
        harness.write_bytes(bad_key, b"untrusted comment: not a key\nnot base64!\n")
        for args, why in [
            ([], "nothing to check"),
            (["--bogus", copy], "unknown option --bogus"),
            (["--channel", "good"], "--channel needs --host"),
            (["--host", GOOD, "--channel", "good", copy], "give copies or --channel, not both"),
            (["--public-key", W.pub, copy], "--public-key goes with --channel"),
            (["--host", GOOD, "--channel", "good", "--public-key", bad_key], "--public-key: not a minisign public key"),
            (["--host", GOOD, "--channel", "x" * 17], "bad channel code"),
            (["--host"], "option --host needs a value"),
            (["--host", f"https://{GOOD}", "--channel", "good"], "give the host alone"),
            (["--host", GOOD, "--host", GOOD, copy], "option --host is given twice"),
            (["--json=yes", copy], "option --json takes no value"),
            (["--json", "--json-out", os.path.join(W.tmp, "r.json"), copy], "give --json or --json-out, not both"),
            ([empty], "no .exe in the folder"),
        ]:
            with self.subTest(args):
                rc, out, err = check(*args)
                self.assertEqual((rc, out), (2, ""))
                self.assertTrue(err.startswith("nimbra-check: "), err)
                self.assertIn(why, err.splitlines()[0])
                self.assertIn("usage: nimbra-check", err)


class ReleaseVsTest(CheckCase):
    """A site whose certificate comes from the test CA: the test build's copy
    trusts it, a release copy (Mozilla's roots only) does not."""

    def test_release_copy_refuses_the_test_ca(self):
        self.assertTrue(ARGS.release_copies, "give --release-copies")
        release = sorted(f for f in os.listdir(ARGS.release_copies) if f.endswith(".exe"))
        self.assertTrue(release, ARGS.release_copies)
        test_copy = W.copy("alpha")
        report = self.run_json("--host", GOOD, test_copy, ARGS.release_copies, status=1)
        first, *others = report["copies"]
        self.assertEqual(len(others), len(release))
        self.assert_steps(first, {"copy": "warning"})
        self.assertIn("TEST BUILD", self.steps_of(first)["copy"]["detail"])
        for copy in others:
            with self.subTest(copy["file"]):
                steps = self.steps_of(copy)
                self.assertEqual(steps["copy"]["result"], "ok", steps["copy"])
                self.assertIn("release build", steps["copy"]["detail"])
                self.assertIn(f"checked against {GOOD} (--host)", steps["copy"]["detail"])
                tls = steps[f"tls {GOOD}"]
                self.assertEqual(tls["result"], "fail", tls)
                self.assertIn('chain ends at issuer "', tls["detail"])
                self.assertIn("the chain ends in none of this copy's ", tls["fix"])
                address = f"https://{GOOD}/nimbra-site/channels/{quote(copy['channel_used'], safe='')}/info.json"
                self.assertEqual(steps["info.json"]["result"], "fail")
                self.assertEqual(steps["info.json"]["user_sees"],
                                 f"{FAILED}请求失败 {address}: {address}: Connection Failed: tls connection init "
                                 "failed: certificate verify failed: unable to get local issuer certificate")


def setUpModule():
    global W
    tmp = harness.TempFolder()
    unittest.addModuleCleanup(tmp.close)
    W = World(tmp.path)
    unittest.addModuleCleanup(W.stop)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True, help="nimbra-check")
    parser.add_argument("--exe", required=True, help="the Linux test build of nimbra-get, to stamp")
    parser.add_argument("--stamp", required=True, help="nimbra-stamp")
    parser.add_argument("--pki", required=True, help="the test CA's folder (ca.pem, ca.key)")
    parser.add_argument("--installers", required=True, help="the installer fixtures")
    parser.add_argument("--release-copies", help="a folder of release copies (ReleaseVsTest)")
    parser.add_argument("--signed-exe", help="the test build made with a test installer key")
    parser.add_argument("--signed-pub", help="that key's .pub file")
    ARGS, rest = parser.parse_known_args()
    for name in ("check", "exe", "stamp", "pki", "installers", "release_copies"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    outcome = unittest.main(module=sys.modules[__name__], argv=[sys.argv[0], "-v", *rest], exit=False)
    sys.exit(0 if outcome.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
