"""Makes the release copies of nimbra-get for one download host: a fresh
release build of the Windows exe (no extra roots, no tests), one stamped
copy per channel, SHA256SUMS and BUILDINFO beside them, and a table of what
was written. The same commit, built with the same Debian packages, gives the
same bytes in any folder, for any user, at any time.

usage: scripts/release --host HOST [--public-key KEY] --channels LIST --out DIR [options]
       scripts/release --host HOST --channels-file FILE --out DIR [options]
       scripts/release --verify DIR
       scripts/release --compare DIR OTHER
  --host HOST            the download server: a host name or address, optionally :PORT
  --public-key KEY       minisign public key of the installers: its .pub file, or the
                         key line of that file. Without it, installers run unchecked
  --channels LIST        channel codes separated by commas
  --channels-file FILE   one channel code a line; blank lines and lines that start
                         with # are skipped (both options may be given together;
                         spaces around a code are dropped)
  --out DIR              a new or empty folder for the stamped copies
  --build-dir DIR        the build folder (default build/release). It is emptied
                         first, so it must be new, empty, or one that scripts/release
                         made (it leaves a marker file inside); any other folder is refused
  --check-site           then check the site as each copy will meet it (nimbra-check):
                         every problem users would hit, with the fix, is a failed step
                         (the copies are written all the same); a site that is not up
                         yet is said so
  --staging-host HOST    also write test copies for the same channels into DIR/staging/
  --staging-ca PEM       that talk to HOST and trust the CA certificates in PEM, to try
                         the whole flow before publishing (both options go together).
                         Never publish them: nimbra-stamp --show says TEST BUILD
  --verify DIR           rebuild the release in DIR from the commit its BUILDINFO names,
                         in a fresh folder, and compare every copy byte for byte
  --compare DIR OTHER    compare two release folders copy by copy (no build)

Sign the copies after this (stamping changes the file; signing comes last).
Exit status: 0 done (or identical), 1 a step failed (or a copy differs), 2 wrong arguments.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The file that marks a build folder as one this command made, and may empty.
MARKER = ".nimbra-release-build"
MARKER_TEXT = ("This folder is a build folder of nimbra-get's scripts/release, which empties it\n"
               "at the start of each run. Keep nothing else in it.\n")
# What the release build folder held before it carried a marker.
LEGACY_ENTRIES = {"setup.log", "configure-tools.log", "build-tools.log", "configure-windows.log",
                  "build-windows.log", "tools", "windows"}
# Debian packages whose files reach the exe: compiler and its runtime,
# binutils, MinGW headers and libraries, Boost, zlib, the root list and the
# Unicode tables. OpenSSL is built from source; its record comes from the build.
EXE_INPUTS = ["gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix-runtime",
              "gcc-mingw-w64-base", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "mingw-w64-common",
              "libboost1.81-dev", "libz-mingw-w64-dev", "ca-certificates", "unicode-data", "cmake", "ninja-build",
              "python3"]
TARGET = "windows-x86_64"


def say(text):
    sys.stderr.write("release: " + text + "\n")
    sys.stderr.flush()


def die(text, status=1):
    say(text)
    sys.exit(status)


class Parser(argparse.ArgumentParser):
    def format_help(self):
        return __doc__.strip() + "\n"

    def error(self, message):
        die(message + " (scripts/release --help says how)", 2)


def parse_args(argv):
    p = Parser(add_help=True, allow_abbrev=False)
    p.add_argument("--host")
    p.add_argument("--public-key", default="")
    p.add_argument("--channels", action="append", default=[])
    p.add_argument("--channels-file", action="append", default=[])
    p.add_argument("--out")
    p.add_argument("--build-dir")
    p.add_argument("--check-site", action="store_true")
    p.add_argument("--staging-host")
    p.add_argument("--staging-ca")
    p.add_argument("--verify", metavar="DIR")
    p.add_argument("--compare", nargs=2, metavar=("DIR", "OTHER"))
    args, unknown = p.parse_known_args(argv)
    if unknown:
        p.error("unknown argument " + unknown[0])
    if args.verify is not None or args.compare is not None:
        given = [o for o in ("host", "out", "staging_host", "staging_ca", "build_dir") if getattr(args, o)]
        given += ["channels"] if args.channels or args.channels_file else []
        if args.verify is not None and args.compare is not None:
            p.error("give --verify or --compare, not both")
        if given or args.public_key or args.check_site:
            p.error("--verify and --compare take only their folders: what to build comes from BUILDINFO")
        return args
    for name in ("host", "out"):
        if getattr(args, name) is None:
            p.error("--%s is required" % name)
    if (args.staging_host is None) != (args.staging_ca is None):
        p.error("--staging-host and --staging-ca go together")
    return args


def read_channels(args):
    channels = []
    for item in args.channels:
        channels += [c.strip() for c in item.split(",")]
    for path in args.channels_file:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            die("cannot read %s: %s (os error %d)" % (path, e.strerror, e.errno), 2)
        for line in data.split(b"\n"):
            line = line.strip(b" \t\r")
            if line and not line.startswith(b"#"):
                try:
                    channels.append(line.decode("utf-8"))
                except UnicodeDecodeError:
                    die("%s: the line %r is not UTF-8" % (path, line), 2)
    channels = [c for c in channels if c]
    if not channels:
        die("no channels: give --channels LIST or --channels-file FILE", 2)
    return channels


def read_key(key):
    """The key line of a minisign public key given as its .pub file or as
    that line itself."""
    if key == "" or not os.path.exists(key):
        if key.endswith(".pub"):
            die("--public-key %s: no such file" % key, 2)
        return key.strip()
    try:
        with open(key, encoding="utf-8") as f:
            lines = [l.strip() for l in f.read().splitlines() if l.strip()]
    except (OSError, UnicodeDecodeError) as e:
        die("cannot read %s: %s" % (key, e), 2)
    if lines and lines[0].startswith("untrusted comment:"):
        lines = lines[1:]
    if not lines:
        die("--public-key %s holds no key line" % key, 2)
    return lines[0]


def check_setting(kind, value, name):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "cmake", "check_settings.py"), kind, value, name],
                       capture_output=True, text=True)
    if r.returncode != 0:
        die(r.stderr.strip(), 2)
    return r.stdout.strip()


def check_ca(path):
    """A PEM file with at least one certificate, read as the build will."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError as e:
        die("--staging-ca %s: %s (os error %d)" % (path, e.strerror, e.errno), 2)
    if b"-----BEGIN CERTIFICATE-----" not in text:
        die("--staging-ca %s holds no PEM certificate (-----BEGIN CERTIFICATE-----)" % path, 2)


# --- the build folder -------------------------------------------------------

def is_within(path, folder):
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def build_dir_problem(build, shown):
    """Why the folder may not be emptied, or None. Only a folder this command
    made (its marker inside, or the layout it had before the marker), an
    empty one or a new one is emptied."""
    real = os.path.realpath(build)
    home = os.path.realpath(os.path.expanduser("~"))
    root = os.path.realpath(ROOT)
    if real == os.sep:
        return "--build-dir %s is /; give a folder of its own (the default is build/release)" % shown
    for name, folder in (("the checkout", root), ("the home folder", home)):
        if is_within(folder, real):
            return "--build-dir %s is %s%s; the build folder is emptied first, so give a folder of its own " \
                   "(the default is build/release)" % (shown, "" if folder == real else "a folder holding ",
                                                        name)
    if not os.path.lexists(build):
        return None
    if not os.path.isdir(build) or os.path.islink(build):
        return "--build-dir %s is not a folder" % shown
    entries = set(os.listdir(build))
    if not entries or MARKER in entries:
        return None
    if entries <= LEGACY_ENTRIES and any(os.path.isfile(os.path.join(build, d, "CMakeCache.txt"))
                                         for d in ("tools", "windows")):
        return None
    listed = sorted(entries)
    return ("--build-dir %s holds %s, and is not a build folder that scripts/release made (it has no %s "
            "file); it is emptied first, so give a new or empty folder" %
            (shown, ", ".join(listed[:3]) + (" and %d more" % (len(listed) - 3) if len(listed) > 3 else ""),
             MARKER))


def fresh_build_dir(build):
    if os.path.lexists(build):
        for name in os.listdir(build):
            path = os.path.join(build, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, MARKER), "w") as f:
        f.write(MARKER_TEXT)


# --- running the steps ------------------------------------------------------

def run_logged(cmd, log, what, env=None):
    """Runs cmd with its output in log; on failure shows its output from the
    first error on (all of it when no error line is known) and stops."""
    with open(log, "wb") as f:
        r = subprocess.run(cmd, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env)
    if r.returncode == 0:
        return
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read().splitlines()
    # CMake's first error, or the first step that Ninja saw fail: what comes
    # before is the progress of what worked.
    start = next((i for i, l in enumerate(text) if l.startswith(("CMake Error", "FAILED: "))), 0)
    shown = [l for l in text[start:] if l.strip() and not l.startswith("-- Configuring incomplete")]
    sys.stderr.write("".join(l + "\n" for l in shown))
    die("%s failed with status %d (the whole output is in %s)" % (what, r.returncode, log))


def build_env(commit_time):
    """The environment of every build step: the time of the commit for
    whatever reads SOURCE_DATE_EPOCH, and a fixed locale and time zone."""
    env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
    if commit_time is not None:
        env["SOURCE_DATE_EPOCH"] = str(commit_time)
    return env


def stamp_tool(tool, *args):
    return subprocess.run([tool, *args], stdin=subprocess.DEVNULL, capture_output=True)


def field(text, label):
    """The value after "label:" in the output of nimbra-stamp."""
    m = re.search(r"^%s: +(.*)$" % re.escape(label), text, re.M)
    return m.group(1) if m else None


def channel_pair(text):
    """The channel as stamped and as used, from a "channel:" line."""
    value = field(text, "channel")
    if value is None or not value.startswith('"'):
        return None
    dec = json.JSONDecoder()
    stamped, end = dec.raw_decode(value)
    rest = value[end:]
    if not rest.startswith(" as stamped, "):
        return None
    used, end = dec.raw_decode(rest, len(" as stamped, "))
    return stamped, used


def file_name(used, suffix=""):
    """A file name for the channel's copy that is safe on any file system and
    in any address: letters a-z, digits, "-" and "." stay; every other byte
    is written as "_" and two hex digits. Distinct channels get distinct
    names, also where names are compared without case."""
    safe = "abcdefghijklmnopqrstuvwxyz0123456789-."
    return "nimbra-get-" + "".join(chr(b) if chr(b) in safe else "_%02x" % b for b in used.encode()) + suffix + ".exe"


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def table(rows, right=(3,)):
    widths = [max(width(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for r in rows:
        cells = []
        for i, cell in enumerate(r):
            pad = " " * (widths[i] - width(cell))
            cells.append(pad + cell if i in right else cell + pad)
        lines.append("  ".join(cells).rstrip() + "\n")
    return "".join(lines)


def q(text):
    return json.dumps(text, ensure_ascii=False)


# --- what the release is made of ---------------------------------------------

def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)


def source_state():
    """(commit, commit time, changed files) of the checkout; (None, None, None)
    outside git."""
    r = git("rev-parse", "--verify", "HEAD^{commit}")
    if r.returncode != 0:
        return None, None, None
    commit = r.stdout.strip()
    when = int(git("show", "-s", "--format=%ct", commit).stdout.strip())
    # Tracked files only: the build names every source it compiles, so a
    # file git does not track (a release folder in the checkout, say) cannot
    # reach the exe.
    status = git("status", "--porcelain", "--untracked-files=no").stdout
    changed = [l[3:] for l in status.splitlines() if l.strip()]
    return commit, when, changed


def package_versions(names):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *names], capture_output=True, text=True)
    found = dict(l.split(" ", 1) for l in r.stdout.splitlines() if " " in l and not l.endswith(" "))
    return [(n, found.get(n, "not installed")) for n in names]


def openssl_record():
    """The lines that the OpenSSL build for MinGW wrote of itself."""
    prefix = os.path.join(os.environ.get("NIMBRA_CACHE", os.path.expanduser("~/.cache/nimbra")), "openssl-mingw64")
    lines = []
    for name in ("nimbra-openssl.txt", "debian-version"):
        path = os.path.join(prefix, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                lines = [l.rstrip("\n") for l in f if l.strip()]
            if name == "debian-version":
                lines = ["openssl-debian: " + lines[0]] if lines else []
            break
    return lines


def buildinfo_text(commit, changed, host, key, key_id, channels):
    out = ["nimbra-get release for %s" % TARGET]
    if commit is None:
        out.append("commit: none (not built from a git checkout; it cannot be rebuilt with --verify)")
    else:
        out.append("commit: %s" % commit)
    out.append("tree: clean" if not changed else "tree: modified (%d files differ from the commit: %s)"
               % (len(changed), ", ".join(changed[:5]) + (", ..." if len(changed) > 5 else "")))
    out.append("host: %s" % host)
    out.append("installer-key: %s" % (key or "none"))
    out.append("installer-key-id: %s" % key_id)
    out.append("channels: %s" % json.dumps(channels, ensure_ascii=False))
    for name, version in package_versions(EXE_INPUTS):
        out.append("package: %s %s" % (name, version))
    out += openssl_record()
    return "".join(l + "\n" for l in out)


def release_file(folder, name):
    """The lines of a file that scripts/release wrote beside the copies."""
    path = os.path.join(folder, name)
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read().splitlines()
    except OSError as e:
        die("cannot read %s: %s; give the folder that scripts/release wrote" % (path, e.strerror), 2)


def read_buildinfo(folder):
    _, lines = release_file(folder, "BUILDINFO")
    info = {"package": [], "openssl": []}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        if name == "package":
            info[name].append(value)
        elif name.startswith("openssl-"):
            info["openssl"].append(line)
        else:
            info[name] = value
    return info


def read_sums(folder):
    path, lines = release_file(folder, "SHA256SUMS")
    sums = {}
    for line in lines:
        m = re.fullmatch(r"([0-9a-f]{64})  (.+)", line)
        if not m:
            die("%s: not a SHA256SUMS line: %r" % (path, line), 2)
        sums[m.group(2)] = m.group(1)
    return sums


def sums_text(folder, names):
    out = []
    for name in sorted(names):
        with open(os.path.join(folder, name), "rb") as f:
            out.append("%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name))
    return "".join(out)


# --- comparing copies ------------------------------------------------------

def pe_regions(data):
    """(start, end, name) of the PE headers and each section's bytes."""
    try:
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            return []
        count, = struct.unpack_from("<H", data, pe + 6)
        optional, = struct.unpack_from("<H", data, pe + 20)
        table_at = pe + 24 + optional
        regions = []
        first = len(data)
        for i in range(count):
            at = table_at + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            size, offset = struct.unpack_from("<II", data, at + 16)
            if size:
                regions.append((offset, offset + size, "section " + name))
                first = min(first, offset)
        regions.append((0, first, "PE headers"))
        return regions
    except struct.error:
        return []


def where(data, offset):
    for start, end, name in pe_regions(data):
        if start <= offset < end:
            return name
    return "past the sections (appended data, an Authenticode signature, say)"


def difference(a, b):
    """None when equal, else a sentence on where they differ."""
    if a == b:
        return None
    n = min(len(a), len(b))
    first = next((i for i in range(n) if a[i] != b[i]), n)
    differing = sum(1 for i in range(n) if a[i] != b[i]) + abs(len(a) - len(b))
    regions = sorted({where(a, i) for i in range(n) if a[i] != b[i]} |
                     ({where(a, n)} if len(a) != len(b) else set()))
    size = "" if len(a) == len(b) else " (%d bytes against %d)" % (len(a), len(b))
    return "differs in %d byte%s%s, the first at offset 0x%x; in: %s" % (
        differing, "" if differing == 1 else "s", size, first, ", ".join(regions))


def compare(folder, other, label_other):
    """Compares the copies that folder's SHA256SUMS names with those in other.
    Returns True when every copy is identical."""
    sums = read_sums(folder)
    same = True
    rows = []
    for name in sorted(sums):
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                mine = f.read()
        except OSError as e:
            rows.append("%s: cannot read it: %s" % (name, e.strerror))
            same = False
            continue
        notes = []
        if hashlib.sha256(mine).hexdigest() != sums[name]:
            notes.append("changed since the release was written (its SHA-256 is not the one in SHA256SUMS)")
        try:
            with open(os.path.join(other, name), "rb") as f:
                theirs = f.read()
        except OSError:
            theirs = None
        if theirs is None:
            notes.append("missing from %s" % label_other)
        else:
            why = difference(mine, theirs)
            if why:
                notes.append(why)
        if notes:
            same = False
            rows.append("%s: %s" % (name, "; ".join(notes)))
        else:
            rows.append("%s: identical" % name)
    extra = sorted(n for n in os.listdir(other) if n.endswith(".exe") and n not in sums)
    for name in extra:
        same = False
        rows.append("%s: in %s only" % (name, label_other))
    sys.stdout.write("".join(r + "\n" for r in rows))
    return same


# --- the release ------------------------------------------------------------

def release(args):
    out = os.path.abspath(args.out)
    build = os.path.abspath(args.build_dir or os.path.join(ROOT, "build", "release"))
    shown_build = args.build_dir or os.path.join(ROOT, "build", "release")
    problem = build_dir_problem(build, shown_build)
    if problem:
        die(problem, 2)
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        die("--out %s is not a new or empty folder; the release goes into one, so that it holds "
            "this run's copies only" % args.out, 2)
    if is_within(out, build):
        die("--out must lie outside the build folder %s, which is emptied first" % shown_build, 2)
    if is_within(build, out):
        die("--build-dir must lie outside --out %s, which holds this run's copies only" % args.out, 2)
    channels = read_channels(args)
    key = read_key(args.public_key)
    check_setting("host", args.host, "--host")
    key_id = check_setting("key-id", key, "--public-key")
    if args.staging_host is not None:
        check_setting("host", args.staging_host, "--staging-host")
        check_ca(args.staging_ca)
        staging_ca = os.path.abspath(args.staging_ca)
    commit, commit_time, changed = source_state()
    env = build_env(commit_time)

    fresh_build_dir(build)
    say("installing what the build needs (scripts/setup)")
    # Packages first: nimbra-stamp, which checks the channels, needs no more.
    # OpenSSL is built (once for every build on this machine, at a time of its
    # own source's, not this commit's) after the channels are found good.
    run_logged([os.path.join(ROOT, "scripts", "setup"), "--packages-only"], os.path.join(build, "setup.log"),
               "scripts/setup")

    settings = ["-DNIMBRA_DOWNLOAD_HOST=" + args.host, "-DNIMBRA_INSTALLER_PUBLIC_KEY=" + key]
    tools = ["nimbra-stamp"] + (["nimbra-check"] if args.check_site else [])
    named = " and ".join(tools)
    say("building %s in %s/tools" % (named, shown_build))
    run_logged(["cmake", "--preset", "linux", "-B", os.path.join(build, "tools"), *settings],
               os.path.join(build, "configure-tools.log"), "configuring " + named, env)
    run_logged(["cmake", "--build", os.path.join(build, "tools"), "--target", *tools],
               os.path.join(build, "build-tools.log"), "building " + named, env)
    tool = os.path.join(build, "tools", "tools", "nimbra-stamp")

    # Every code is checked, and every problem shown, before the long build.
    used_by = {}
    plan = []
    problems = 0
    for code in channels:
        r = stamp_tool(tool, "--check-channel", code)
        text = r.stdout.decode("utf-8", "replace")
        if r.returncode != 0:
            sys.stderr.write(r.stderr.decode("utf-8", "replace"))
            problems += 1
            continue
        stamped, used = channel_pair(text)
        path = field(text, "info.json")
        if used in used_by:
            say("%s and %s are one channel to the program (%s); give it once" % (q(used_by[used]), q(code), q(used)))
            problems += 1
            continue
        used_by[used] = code
        plan.append((code, used, path, file_name(used)))
    if problems:
        die("no build made: fix the channels above", 2)

    say("OpenSSL for the Windows exe (scripts/build-openssl-mingw: built once, then taken from %s)"
        % os.path.join(os.environ.get("NIMBRA_CACHE") or "~/.cache/nimbra", "openssl-mingw64"))
    run_logged([os.path.join(ROOT, "scripts", "build-openssl-mingw")], os.path.join(build, "openssl.log"),
               "building OpenSSL for MinGW")
    say("building the Windows exe for %s in %s/windows" % (args.host, shown_build))
    exe = build_exe(build, "windows", settings, "the Windows exe", env)

    os.makedirs(out, exist_ok=True)
    rows = [("channel as stamped", "channel as used", "file", "size", "SHA-256")]
    expected = {"program": "nimbra-get for " + TARGET, "download host": args.host,
                "build": "release (trusts the built-in roots only)"}
    for code, used, path, name in plan:
        data = stamp_copy(tool, exe, code, used, os.path.join(out, name), expected, key_id)
        rows.append((q(code), q(used), name, str(len(data)), hashlib.sha256(data).hexdigest()))
    write_file(os.path.join(out, "SHA256SUMS"), sums_text(out, [p[3] for p in plan]))
    write_file(os.path.join(out, "BUILDINFO"), buildinfo_text(commit, changed, args.host, key, key_id, channels))

    staged = []
    if args.staging_host is not None:
        say("building the staging test exe for %s, trusting %s, in %s/staging"
            % (args.staging_host, args.staging_ca, shown_build))
        staging_exe = build_exe(build, "staging", [
            "-DNIMBRA_DOWNLOAD_HOST=" + args.staging_host, "-DNIMBRA_INSTALLER_PUBLIC_KEY=" + key,
            "-DNIMBRA_TEST_BUILD=ON", "-DNIMBRA_EXTRA_ROOT_CERTS=" + staging_ca], "the staging test exe", env)
        staging = os.path.join(out, "staging")
        os.makedirs(staging)
        expected = {"program": "nimbra-get for " + TARGET, "download host": args.staging_host}
        for code, used, path, name in plan:
            staged_name = file_name(used, ".TEST-BUILD")
            stamp_copy(tool, staging_exe, code, used, os.path.join(staging, staged_name), expected, key_id,
                       test_build=True)
            staged.append(staged_name)
        write_file(os.path.join(staging, "SHA256SUMS"), sums_text(staging, staged))

    key_text = "none (installers run unchecked)" if key_id == "none" else key_id
    report = "nimbra-get %s release for https://%s, installer key %s, in %s:\n\n" % (TARGET, args.host, key_text,
                                                                                     args.out)
    report += table(rows)
    report += "\nWhere each channel's info.json must be on the site:\n"
    paths = [(q(used), "https://" + args.host + path) for _, used, path, _ in plan]
    w = max(width(p[0]) for p in paths)
    for used, address in paths:
        report += "  " + used + " " * (w - width(used)) + "  " + address + "\n"
    report += "\nSHA256SUMS and BUILDINFO (%s) are beside the copies: scripts/release --verify %s\n" % (
        "commit %s" % commit[:12] if commit and not changed else
        "a modified tree: it cannot be rebuilt exactly" if commit else "no commit: not built from git",
        args.out)
    report += "rebuilds them from the commit and compares every copy.\n"
    if staged:
        report += ("\nStaging copies in %s: TEST BUILDs that talk to https://%s and trust %s.\n"
                   "Try them under Wine or on a Windows box; never publish them.\n" % (
                       os.path.join(args.out, "staging"), args.staging_host, args.staging_ca))
    report += ("\nNext: sign each copy (signing comes after stamping), then publish it. The SHA-256 above\n"
               "is of the unsigned copy; signing changes it.\n")
    sys.stdout.write(report)
    sys.stdout.flush()
    if changed:
        say("warning: the checkout has changes that are not committed (%s); BUILDINFO says so, and "
            "nobody can rebuild these copies from a commit" % ", ".join(changed[:5]))
    if args.check_site:
        check_site(os.path.join(build, "tools", "tools", "check", "nimbra-check"), out, args.host, args.out)


def build_exe(build, name, settings, what, env):
    folder = os.path.join(build, name)
    run_logged(["cmake", "--preset", "windows", "-B", folder, *settings],
               os.path.join(build, "configure-%s.log" % name), "configuring " + what, env)
    run_logged(["cmake", "--build", folder, "--target", "nimbra-get"],
               os.path.join(build, "build-%s.log" % name), "building " + what, env)
    return os.path.join(folder, "src", "nimbra-get.exe")


def stamp_copy(tool, exe, code, used, copy, expected, key_id, test_build=False):
    """Stamps one copy and reads it back; returns its bytes."""
    r = stamp_tool(tool, "--channel", code, "-o", copy, *(["--force"] if test_build else []), exe)
    # A staging copy's warnings are those of the release copy (the channel)
    # and the test build it is made from: said already.
    if r.returncode != 0 or not test_build:
        sys.stderr.write(r.stderr.decode("utf-8", "replace"))
    if r.returncode != 0:
        die("stamping %s failed" % q(code))
    r = stamp_tool(tool, "--show", copy)
    if r.returncode != 0:
        sys.stderr.write(r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"))
        die("reading %s back with nimbra-stamp --show failed" % copy)
    shown = r.stdout.decode("utf-8", "replace")
    for label, value in expected.items():
        if field(shown, label) != value:
            die("%s says %s: %s, not %s" % (copy, label, field(shown, label), value))
    if test_build and not (field(shown, "build") or "").startswith("TEST BUILD"):
        die("%s does not say TEST BUILD: %s" % (copy, field(shown, "build")))
    if not (field(shown, "installer key") or "").startswith(key_id + " "):
        die("%s does not carry the installer key %s" % (copy, key_id))
    if channel_pair(shown) != (code, used):
        die("%s does not carry the channel %s" % (copy, q(code)))
    with open(copy, "rb") as f:
        return f.read()


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def not_up(step):
    """A request that found nobody there: the site is not up (yet)."""
    line = step.get("user_sees") or ""
    return step["result"] == "fail" and any(
        w in line for w in (": Connection Failed: Connect error", ": Dns Failed"))


def check_site(checker, out, host, shown_out):
    say("checking https://%s as each copy will meet it (nimbra-check %s)" % (host, shown_out))
    sys.stdout.write("\n")
    sys.stdout.flush()
    report_file = os.path.join(out, ".site-check.json")
    try:
        # The copies as the vendor named their folder.
        r = subprocess.run([checker, "--json-out", report_file, shown_out], stdin=subprocess.DEVNULL)
        if r.returncode not in (0, 1):
            die("nimbra-check failed with status %d" % r.returncode)
        with open(report_file, encoding="utf-8") as f:
            report = json.load(f)
    finally:
        if os.path.exists(report_file):
            os.remove(report_file)
    if r.returncode == 0:
        say("site check: nothing that users would hit (%d warnings)" % report["warnings"])
        return
    failing = [s for c in report["copies"] for s in c["steps"] if s["result"] == "fail"]
    if failing and all(not_up(s) for s in failing):
        say("site check: https://%s does not answer yet; the copies are written. Run "
            "nimbra-check %s once the site is up, before you publish" % (host, shown_out))
        return
    die("site check: %d problems that users would hit (above, each with its fix); the copies are "
        "written in %s, but fix the site before you publish them" % (report["failures"], shown_out))


# --- verifying ----------------------------------------------------------------

def verify(folder):
    info = read_buildinfo(folder)
    read_sums(folder)
    commit = info.get("commit", "")
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        die("%s/BUILDINFO names no commit (%s): these copies were not built from git, so they cannot be "
            "rebuilt" % (folder, commit or "no commit line"))
    if info.get("tree") != "clean":
        die("%s/BUILDINFO says the copies were built from a modified tree (%s): they cannot be rebuilt "
            "from the commit alone" % (folder, info.get("tree")))
    if git("cat-file", "-e", commit + "^{commit}").returncode != 0:
        die("the commit %s is not in the checkout %s: fetch it (git fetch), or run --verify from a clone "
            "that has it" % (commit, ROOT))
    # What of the build machine differs from the one that made the release:
    # a reason the bytes may differ that is not the source.
    recorded = dict(p.split(" ", 1) for p in info["package"])
    here = dict(package_versions(sorted(recorded)))
    for name in sorted(recorded):
        if here[name] != recorded[name]:
            say("warning: %s is %s here, %s where the release was built" % (name, here[name], recorded[name]))

    work = tempfile.mkdtemp(prefix="nimbra-verify-")
    try:
        source = os.path.join(work, "source")
        say("rebuilding commit %s in %s" % (commit, work))
        # A clone of its own, at the commit: the rebuild sees no file of this
        # checkout's working tree, and records the same commit.
        for cmd in (["git", "clone", "-q", "--shared", "--no-checkout", ROOT, source],
                    ["git", "-C", source, "checkout", "-q", "--detach", commit]):
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if r.returncode != 0:
                die("%s failed: %s" % (" ".join(cmd[:2] + cmd[3:4]), r.stderr.strip()))
        cmd = [os.path.join(source, "scripts", "release"), "--host", info["host"],
               "--out", os.path.join(work, "out"), "--build-dir", os.path.join(work, "build")]
        if info.get("installer-key", "none") != "none":
            cmd += ["--public-key", info["installer-key"]]
        for code in json.loads(info["channels"]):
            cmd += ["--channels", code]
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            die("the rebuild failed with status %d (its messages are above)" % r.returncode)
        rebuilt = read_buildinfo(os.path.join(work, "out"))
        if info["openssl"] != rebuilt["openssl"]:
            say("warning: the OpenSSL build differs from the release's: %s here against %s" % (
                "; ".join(rebuilt["openssl"]) or "no record", "; ".join(info["openssl"]) or "no record"))
        same = compare(folder, os.path.join(work, "out"), "the rebuild")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if same:
        say("identical: every copy in %s is what commit %s builds" % (folder, commit[:12]))
        return 0
    say("differs: the copies above are not what commit %s builds here" % commit[:12])
    return 1


def main(argv):
    args = parse_args(argv)
    if args.verify is not None:
        return verify(args.verify)
    if args.compare is not None:
        a, b = args.compare
        for f in (a, b):
            if not os.path.isdir(f):
                die("%s is not a folder" % f, 2)
        same = compare(a, b, b)
        say("identical" if same else "differs: see the copies above")
        return 0 if same else 1
    release(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
