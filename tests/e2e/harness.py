"""Runs the real executables, natively or under Wine, and captures their exact
standard output, standard error and exit status."""
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

MARKER = b"@@CHANNEL="
RUN_TIMEOUT = 120


@dataclass
class Result:
    rc: int
    out: bytes
    err: bytes

    @property
    def out_text(self):
        return self.out.decode("utf-8")

    @property
    def err_text(self):
        return self.err.decode("utf-8")


def stamp_raw(src, dst, field: bytes):
    """Writes a copy of src whose 16-byte channel field holds `field`."""
    assert len(field) == 16
    data = bytearray(read_bytes(src))
    at = data.index(MARKER) + len(MARKER)
    data[at:at + 16] = field
    with open(dst, "wb") as f:
        f.write(data)
    os.chmod(dst, 0o755)
    return dst


class Target:
    """One build of nimbra-get: kind is "linux" or "windows"."""

    def __init__(self, kind, exe, stamp_tool, envrun=None):
        self.kind = kind
        self.exe = exe
        self.stamp_tool = stamp_tool
        self.envrun = envrun

    @property
    def windows(self):
        return self.kind == "windows"

    @property
    def exe_name(self):
        return "nimbra-get.exe" if self.windows else "nimbra-get"

    def native_path(self, path):
        """The path as the program under test spells it."""
        path = os.path.abspath(path)
        return "Z:" + path.replace("/", "\\") if self.windows else path

    @property
    def sep(self):
        return "\\" if self.windows else "/"

    def stamped(self, folder, code, exe=None):
        """A copy of exe (by default the target's program) stamped by the
        vendor's tool with `code` (str). Test builds are stamped only when
        forced; the tool's warnings say so."""
        dst = os.path.join(folder, self.exe_name)
        r = subprocess.run([self.stamp_tool, "--force", "--channel", code, "-o", dst, exe or self.exe],
                           capture_output=True)
        if r.returncode != 0:
            raise AssertionError("nimbra-stamp failed: " + r.stderr.decode("utf-8", "replace"))
        return dst

    def unstamped(self, folder):
        dst = os.path.join(folder, self.exe_name)
        shutil.copyfile(self.exe, dst)
        os.chmod(dst, 0o755)
        return dst

    def command(self, exe, env, unset, no_stdin, args):
        if not self.windows:
            return [exe, *args]
        cmd = ["wine", self.envrun]
        for k, v in env.items():
            cmd += ["-s", f"{k}={v}"]
        for k in unset:
            cmd += ["-u", k]
        if no_stdin:
            cmd.append("-n")
        return cmd + ["--", self.native_path(exe), *args]

    def base_env(self, env, unset):
        base = {k: v for k, v in os.environ.items() if k not in ("NIMBRA_CHANNEL", "APPDATA")}
        if self.windows:
            base["WINEDEBUG"] = "-all"
        else:
            base.update(env)
            for k in unset:
                base.pop(k, None)
        return base

    def run(self, exe, env=None, unset=(), stdin=b"", args=(), cwd=None):
        """Runs exe. env: variables to set (values may be empty); unset:
        variables to remove; stdin: bytes to feed, or None for no handle."""
        env = dict(env or {})
        no_stdin = stdin is None
        kwargs = {}
        if no_stdin and not self.windows:
            kwargs["preexec_fn"] = lambda: os.close(0)
            kwargs["stdin"] = subprocess.DEVNULL
        elif no_stdin:
            kwargs["stdin"] = subprocess.DEVNULL
        else:
            kwargs["input"] = stdin
        p = subprocess.run(self.command(exe, env, unset, no_stdin, list(args)),
                           env=self.base_env(env, unset), cwd=cwd, capture_output=True,
                           timeout=RUN_TIMEOUT, **kwargs)
        return Result(p.returncode, p.stdout, p.stderr)

    def popen(self, exe, env=None, unset=(), cwd=None):
        """Starts exe with a pipe for standard input that stays open."""
        env = dict(env or {})
        return subprocess.Popen(self.command(exe, env, unset, False, []),
                                env=self.base_env(env, unset), cwd=cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def target_args(parser):
    parser.add_argument("--target", choices=["linux", "windows"], required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("--envrun")


def make_target(ns):
    if ns.target == "windows":
        # A wineserver that outlives each run saves about a second per start.
        # Its helper processes start with the first program, so start one
        # here with no pipes of ours to inherit: they would hold them open.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, WINEDEBUG="-all"), check=False)
        subprocess.run(["wineserver", "-p", "120"], **quiet)
        subprocess.run(["wine", ns.envrun, "-u", "X", "--", "cmd", "/c", "exit"], **quiet)
    absolute = lambda p: os.path.abspath(p) if p else p
    return Target(ns.target, absolute(ns.exe), absolute(ns.stamp), absolute(ns.envrun))


class TempFolder:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="nimbra-e2e-")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Site:
    """The download server of the test build (fixed host from the build) plus
    a second HTTPS server and a plain HTTP server on free ports, for
    addresses that point elsewhere."""

    def __init__(self, host, pki_dir):
        import fixture_server as fs
        self.fs = fs
        leaf = fs.make_leaf(pki_dir)
        port = int(host.rsplit(":", 1)[1])
        self.main = fs.FixtureServer(port, tls=leaf)
        self.other = fs.FixtureServer(0, tls=leaf)
        self.plain = fs.FixtureServer(0, tls=None)
        self.host = host

    @property
    def base(self):
        return f"https://{self.host}"

    def info_path(self, channel):
        return f"/nimbra-site/channels/{channel}/info.json"

    def stop(self):
        for s in (self.main, self.other, self.plain):
            s.stop()


def site_args(parser):
    parser.add_argument("--host", required=True, help="download host of the test build")
    parser.add_argument("--pki", required=True, help="folder with the test CA")
    parser.add_argument("--installer", required=True, help="the stand-in installer for this target")


def run_suite(module, with_site=True):
    """Parses the target and site options into the test module's T, ARGS and
    SITE, runs its tests and exits with their outcome."""
    import argparse
    import sys
    import unittest
    parser = argparse.ArgumentParser()
    target_args(parser)
    site_args(parser)
    args, rest = parser.parse_known_args()
    args.installer = os.path.abspath(args.installer)
    module.T = make_target(args)
    module.ARGS = args
    site = Site(args.host, args.pki) if with_site else None
    module.SITE = site
    try:
        outcome = unittest.main(module=module, argv=[sys.argv[0], "-v", *rest], exit=False)
    finally:
        if site:
            site.stop()
    sys.exit(0 if outcome.result.wasSuccessful() else 1)
