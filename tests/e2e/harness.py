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
    def holdfile(self):
        """The test program that holds, writes or replaces files (Windows)."""
        return os.path.join(os.path.dirname(self.envrun), "holdfile.exe")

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


def write_attempt(target, path):
    """Another program of the same user opening `path` for writing: "opened",
    "missing", or "refused N" with the system's error code. On Windows any
    writer (sharing everything); on Linux an open for writing and then the
    exclusive lock that writers of this program take (the lock is advisory:
    it refuses only writers that ask for it; a running program's file the
    kernel itself refuses)."""
    if target.windows:
        r = subprocess.run(["wine", target.holdfile, "--write", target.native_path(path)], capture_output=True,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"), timeout=60)
        return r.stdout.decode().strip()
    import fcntl
    try:
        fd = os.open(path, os.O_WRONLY)
    except FileNotFoundError:
        return "missing"
    except OSError as e:
        return f"refused {e.errno}"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return "opened"
    except OSError as e:
        return f"refused {e.errno}"
    finally:
        os.close(fd)


def replace_attempt(target, source, path):
    """Another program (Windows) moving its own file onto `path`: "replaced"
    or "refused N"."""
    r = subprocess.run(["wine", target.holdfile, "--replace", target.native_path(source), target.native_path(path)],
                       capture_output=True, stdin=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"),
                       timeout=60)
    return r.stdout.decode().strip()


def windows_pid(target, exe):
    """The Linux process that runs the Windows program `exe` under Wine: the
    one whose command line starts with the program as it was started."""
    wanted = {os.path.abspath(exe).encode(), target.native_path(exe).encode()}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] in wanted:
                        return int(entry)
            except OSError:
                pass
    return None


def stop_while_mapped(pid, path, still=lambda: True, wait=60):
    """Stops the process (SIGSTOP) at a moment when it has `path` mapped into
    memory, and leaves it stopped: True. False when that was never seen
    while still() held. The caller sends SIGCONT."""
    import signal
    import time
    end = time.monotonic() + wait
    needle = os.path.abspath(path).encode()
    while time.monotonic() < end and still():
        try:
            os.kill(pid, signal.SIGSTOP)
            while True:
                with open(f"/proc/{pid}/stat", "rb") as f:
                    if f.read().rsplit(b")", 1)[1].split()[0] in (b"T", b"t"):
                        break
            with open(f"/proc/{pid}/maps", "rb") as f:
                if any(line.rstrip().endswith(needle) for line in f):
                    return True
            os.kill(pid, signal.SIGCONT)
        except (ProcessLookupError, FileNotFoundError):
            return False
        time.sleep(0.001)
    return False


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
