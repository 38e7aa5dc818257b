"""OpenSSL for the Windows build: which Debian release to build, from which
files, and the build itself (static libraries for x86_64-w64-mingw32).

The exe carries the newest Debian OpenSSL release whose source can be had,
whatever the build machine's own libssl3 is: the machine's packages are never
touched. When the mirror serves the whole Debian source of that release it is
built as Debian ships it (dpkg-source -x applies Debian's patches); when it
serves only the upstream tarball (a security release whose Debian files are
not, or no longer, served), the tarball is built with the Debian patch series
of the nearest release whose Debian files are served, each patch that does
not apply or is already in left out by name. A newer release beats an exact
Debian patch set: the exe is never older than the newest security release to
be had.

The source files are kept in CACHE/sources and checked against the SHA256 of
apt's signed Sources index on each use, so a rebuild needs no network. Each
build lands in CACHE/openssl-mingw64-<version, patch set, options>, which the
symlink CACHE/openssl-mingw64 names for CMake, with debian-version (the line
the exe's TLS marker shows) and nimbra-openssl.txt (what was built from what).

usage: openssl_source.py [--fetch-only]   (scripts/build-openssl-mingw)
  --fetch-only  fetch and check the sources of the build it would make, and stop
                (to fill a cache for a machine without network)
"""
import dataclasses
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debver  # noqa: E402
from system import as_root, run  # noqa: E402

# Only what a TLS 1.2/1.3 client with ECDHE over prime curves, RSA/ECDSA/EdDSA
# certificates and AEAD suites needs (plus Ed25519 and BLAKE2b for installer
# signatures); the rest would only make the program bigger.
OPTIONS = """no-shared no-tests no-dso no-engine no-legacy no-deprecated no-ui-console
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-psk no-comp no-ocsp no-cms no-ts no-ct
  no-idea no-des no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-camellia no-seed no-aria
  no-sm2 no-sm3 no-sm4 no-bf no-cast no-siphash no-gost no-srtp no-scrypt no-sock no-cmp no-rfc3779
  no-ec2m no-dh no-dsa no-ocb no-siv no-cmac no-rmd160 no-async no-nextprotoneg no-ssl-trace""".split()

# OpenSSL compiles its folders into the library: the configuration file
# (OPENSSLDIR/openssl.cnf), the default CA files, provider modules. The
# program loads none of them (OPENSSL_INIT_NO_LOAD_CONFIG, no modules), but
# the strings are in the exe, and a mingw build would read a path such as
# /usr/local/ssl as \usr\local\ssl on the current drive, where any user may
# create folders. So: one fixed folder for every builder (no builder's home
# or cache in the exe), with a drive, directly under C:\Windows, where only
# administrators can create anything; it does not exist and is never made.
# (--openssldir is relative: Configure takes C:/... for relative on Linux and
# would put the prefix in front of it.)
PREFIX = "C:/Windows/nimbra-openssl-unused"
CONFIGURE = (["mingw64"] + OPTIONS +
             ["--cross-compile-prefix=x86_64-w64-mingw32-", "--prefix=" + PREFIX,
              "--openssldir=ssl", "--libdir=lib", "-Os"])
# Given to make, not to Configure: Configure would copy them into the compiler
# line that buildinf.h keeps in the library, work folder and all. The source
# folder is mapped away (OpenSSL's errors record __FILE__); archives get zero
# dates and owners.
MAKE_VARIABLES = ["CPPFLAGS=-ffile-prefix-map=@SRC@=openssl-@VERSION@", "ARFLAGS=qcD",
                  "RANLIB=x86_64-w64-mingw32-ranlib -D"]
# Changing how the libraries are made changes the cache folder's name.
RECIPE = "configure: %s\nmake: %s\ninstall: copy include/openssl/*.h ms/applink.c libssl.a libcrypto.a\n" % (
    " ".join(CONFIGURE), " ".join(MAKE_VARIABLES))
# Packages whose versions make the libraries what they are, for the record.
TOOLCHAIN = ["gcc-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "perl"]


def flavour(recipe=RECIPE):
    return hashlib.sha256(recipe.encode()).hexdigest()[:8]


# --- what apt knows -----------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class SourceFile:
    name: str
    sha256: str
    size: int
    release: str  # the Debian version whose Sources entry lists it


@dataclasses.dataclass(frozen=True)
class Release:
    version: str
    files: tuple

    @property
    def upstream(self):
        return debver.upstream(self.version)

    def _kind(self, pattern):
        found = [f for f in self.files if re.search(pattern, f.name)]
        return found[0] if found else None

    @property
    def orig(self):
        return self._kind(r"\.orig\.tar\.[a-z0-9]+$")

    @property
    def debian(self):
        return self._kind(r"\.debian\.tar\.[a-z0-9]+$")

    @property
    def debian_files(self):
        """Every file but the upstream tarball: the .dsc, Debian's tarball,
        the upstream signature."""
        return [f for f in self.files if f is not self.orig]


def read_releases(showsrc):
    """apt-cache showsrc --only-source openssl -> [Release], newest first."""
    releases = {}
    for record in re.split(r"\n\s*\n", showsrc):
        version, files, in_sums = None, [], False
        for line in record.splitlines():
            if line.startswith("Version:"):
                version = line.split(":", 1)[1].strip()
            if line[:1] in (" ", "\t"):
                if in_sums:
                    parts = line.split()
                    if len(parts) == 3:
                        files.append(parts)
                continue
            in_sums = line.startswith("Checksums-Sha256:")
        if version and files and version not in releases:
            releases[version] = Release(version, tuple(SourceFile(n, h.lower(), int(s), version) for h, s, n in files))
    return sorted(releases.values(), key=lambda r: debver.key(r.version), reverse=True)


def read_uris(text):
    """apt-get source --print-uris -> {file name: (url, sha256)}."""
    out = {}
    for m in re.finditer(r"^'([^']+)' (\S+) (\d+) SHA256:([0-9a-fA-F]{64})", text, re.M):
        out[m.group(2)] = (m.group(1), m.group(4).lower())
    return out


# --- the decision -------------------------------------------------------------

CACHED, SERVED, MISSING = "cached", "served", "missing"


OFFLINE_REASON = "not asked: NIMBRA_OFFLINE is set"


@dataclasses.dataclass(frozen=True)
class Unreachable:
    """The mirror could not say whether it serves a file (no network, no name
    resolution, a server error)."""
    reason: str


@dataclasses.dataclass(frozen=True)
class Plan:
    release: Release            # whose upstream version is built
    patches: Optional[Release]  # whose Debian patch series is applied

    @property
    def whole(self):
        return self.patches is self.release

    def files(self):
        if self.whole:
            return list(self.release.files)
        return [self.release.orig] + ([self.patches.debian] if self.patches else [])

    def debian_text(self):
        """The line of debian-version, which the exe's marker shows."""
        if self.whole:
            return self.release.version
        if self.patches:
            return "%s patches on upstream %s" % (self.patches.version, self.release.upstream)
        return "none: upstream %s without Debian patches" % self.release.upstream

    def describe(self):
        if self.whole:
            return "OpenSSL %s (Debian %s)" % (self.release.upstream, self.release.version)
        return "OpenSSL %s (%s)" % (self.release.upstream, self.debian_text())

    def key(self, flavour_):
        if self.whole:
            what = self.release.version
        elif self.patches:
            what = "%s+patches-%s" % (self.release.upstream, self.patches.version)
        else:
            what = "%s+upstream" % self.release.upstream
        return "openssl-mingw64-%s-%s" % (what, flavour_)


@dataclasses.dataclass
class Decision:
    plan: Optional[Plan] = None
    cached: bool = False          # its build is in the cache already
    folder: str = ""              # that build's folder in the cache
    why: list = dataclasses.field(default_factory=list)  # said when it is built
    offline: str = ""             # said in any case: the mirror did not answer
    error: str = ""


def choose(releases, status, builds, flavour_):
    """Which OpenSSL to build or reuse.

    releases: [Release] as apt lists them; status(SourceFile) -> CACHED,
    SERVED, MISSING or Unreachable (asked only for the files that matter, in
    order); builds: names of the complete builds in the cache.
    """
    rels = sorted(releases, key=lambda r: debver.key(r.version), reverse=True)
    why = []
    for i, rel in enumerate(rels):
        if rel.orig is None:
            continue
        s = status(rel.orig)
        if isinstance(s, Unreachable):
            return _offline(rels, i, status, builds, flavour_, s.reason, why)
        if s == MISSING:
            why.append("the mirror does not serve the source of OpenSSL %s (%s: not found)"
                       % (rel.version, rel.orig.name))
            continue
        missing = []
        for f in rel.debian_files:
            s = status(f)
            if isinstance(s, Unreachable):
                return _offline(rels, i, status, builds, flavour_, s.reason, why)
            if s == MISSING:
                missing.append(f.name)
        if not missing:
            return _decided(Plan(rel, rel), builds, flavour_, why)
        why.append("the mirror serves the upstream tarball of OpenSSL %s but not its Debian files (%s)"
                   % (rel.version, ", ".join(missing)))
        for older in rels[i + 1:]:
            if older.debian is None:
                continue
            s = status(older.debian)
            if isinstance(s, Unreachable):
                return _offline(rels, i, status, builds, flavour_, s.reason, why)
            if s != MISSING:
                return _decided(Plan(rel, older), builds, flavour_, why)
        why.append("no older Debian release's patches are served either")
        return _decided(Plan(rel, None), builds, flavour_, why)
    return Decision(error="the mirror serves the source of no OpenSSL release that apt lists (%s)"
                    % ", ".join(r.version for r in rels) if rels else
                    "apt lists no source of openssl (no deb-src entry?)")


def _decided(plan, builds, flavour_, why):
    key = plan.key(flavour_)
    return Decision(plan, key in builds, key if key in builds else "", why)


def _offline(rels, first, status, builds, flavour_, reason, why):
    """The mirror did not answer: the newest release still in question, or an
    older one, from what the cache holds."""
    def have(f):
        return f is not None and status(f) == CACHED

    newest = rels[first]
    for rel in rels[first:]:
        older = [o for o in rels if debver.compare(o.version, rel.version) < 0 and o.debian]
        plans = [Plan(rel, rel)] + [Plan(rel, o) for o in older]
        later = "" if rel is newest else (
            "; OpenSSL %s is newer, but neither its build nor its source is in the cache" % newest.version)
        for plan in plans + [Plan(rel, None)]:
            if plan.key(flavour_) in builds:
                return Decision(plan, True, plan.key(flavour_), why, "cannot reach the Debian mirror (%s); using "
                                "the cached build of %s%s" % (reason, plan.describe(), later))
        for plan in plans:
            if all(have(f) for f in plan.files()):
                return Decision(plan, False, "", why, "cannot reach the Debian mirror (%s); building %s from the "
                                "sources in the cache%s" % (reason, plan.describe(), later))
    return Decision(error="cannot reach the Debian mirror (%s), and the cache holds neither a build nor the "
                    "source of OpenSSL %s" % (reason, newest.version))


# --- Debian's patches on another upstream release -----------------------------

APPLIED, ALREADY_IN, PARTLY_IN, NO_FIT = "applied", "already in", "partly in", "does not apply"


def hunks(patch_text):
    """A unified diff's hunks: [(path after -p1, lines before, lines after)]."""
    out, path = [], None
    lines = patch_text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("--- ") and i + 1 < len(lines) and lines[i + 1].startswith("+++ "):
            target = lines[i + 1][4:].split("\t")[0].strip()
            path = None if target == "/dev/null" else target.split("/", 1)[-1]
            i += 2
            continue
        m = re.match(r"@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@", line)
        if m and path is not None:
            old_left = int(m.group(1) if m.group(1) is not None else 1)
            new_left = int(m.group(2) if m.group(2) is not None else 1)
            before, after = [], []
            i += 1
            while i < len(lines) and (old_left > 0 or new_left > 0):
                body = lines[i]
                tag, text = body[:1], body[1:]
                if tag in (" ", ""):
                    before.append(text)
                    after.append(text)
                    old_left -= 1
                    new_left -= 1
                elif tag == "-":
                    before.append(text)
                    old_left -= 1
                elif tag == "+":
                    after.append(text)
                    new_left -= 1
                i += 1
            out.append((path, before, after))
            continue
        i += 1
    return out


def _contains(lines, seq):
    if not seq:
        return False
    n = len(seq)
    first = seq[0]
    return any(lines[k] == first and lines[k:k + n] == seq for k in range(len(lines) - n + 1))


def already_in(tree, patch_text):
    """How many of a patch's hunks the tree holds already, and how many it
    has. A hunk that adds lines is in when the lines it makes (with their
    context) are there; one that only removes lines, when the lines it makes
    are there and the lines it removes are not."""
    found, total = 0, 0
    cache = {}
    for path, before, after in hunks(patch_text):
        total += 1
        if path not in cache:
            try:
                with open(os.path.join(tree, path), encoding="utf-8", errors="surrogateescape") as f:
                    cache[path] = f.read().splitlines()
            except OSError:
                cache[path] = None
        text = cache[path]
        adds = len(after) > len(before) or any(line not in before for line in after)
        if text is not None and _contains(text, after) and (adds or not _contains(text, before)):
            found += 1
    return found, total


def cves(patch_text):
    """The CVE names a patch's description gives."""
    head = patch_text.split("\n---", 1)[0]
    return sorted(set(re.findall(r"CVE-\d{4}-\d{4,}", head)))


def skip_text(name, outcome, patch_cves, changes, upstream):
    """How a left-out patch is named: why, and for a security fix whether the
    newer release's CHANGES.md names its CVE."""
    if outcome == APPLIED:
        return name
    if outcome == ALREADY_IN:
        return "%s (already in %s)" % (name, upstream)
    if outcome == PARTLY_IN:
        text = "%s (partly in %s already)" % (name, upstream)
    else:
        text = "%s (does not apply)" % name
    if patch_cves:
        listed = [c for c in patch_cves if c in changes]
        unlisted = [c for c in patch_cves if c not in changes]
        notes = []
        if listed:
            notes.append("%s in %s's CHANGES.md" % (", ".join(listed), upstream))
        if unlisted:
            notes.append("%s NOT in %s's CHANGES.md" % (", ".join(unlisted), upstream))
        text = text[:-1] + "; " + "; ".join(notes) + ")"
    return text


def patch_summary(plan, results):
    """The line set-up prints about a tarball build's patch set; results as
    apply_series gives them."""
    rel = plan.release
    if plan.patches is None:
        return "OpenSSL %s from its upstream tarball, without Debian patches" % rel.upstream
    applied = [r for r in results if r[1] == APPLIED]
    return ("OpenSSL %s from its upstream tarball with the Debian patches of %s (%d of %d applied%s)"
            % (rel.upstream, plan.patches.version, len(applied), len(results),
               "; skipped: " + ", ".join(r[3] for r in results if r[1] != APPLIED)
               if len(applied) < len(results) else ""))


def unlisted_fixes(results, upstream):
    """Warnings for left-out patches whose CVEs the newer release's CHANGES.md
    does not name: the fix may be missing."""
    out = []
    for name, outcome, _, text in results:
        if outcome != APPLIED and "NOT in" in text:
            cves_ = re.search(r"(CVE-[-0-9, CVE]+) NOT in", text).group(1)
            out.append("%s fixes %s, which OpenSSL %s's CHANGES.md does not name: check that %s has the fix"
                       % (name, cves_, upstream, upstream))
    return out


def apply_series(tree, patch_dir, series, upstream, run=subprocess.run):
    """Applies Debian's series to an upstream tree: a patch whose hunks are
    all there already, or some of them, is left out (patch would apply such a
    change a second time a few lines on); the rest is tried with
    patch --dry-run and no fuzz (fuzz put test hunks of older releases in the
    wrong places) and applied when that passes.
    Returns [(name, outcome, cves, text)]."""
    try:
        with open(os.path.join(tree, "CHANGES.md"), encoding="utf-8", errors="replace") as f:
            changes = f.read()
    except OSError:
        changes = ""
    out = []
    for name in series:
        path = os.path.join(patch_dir, name)
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        found, total = already_in(tree, text)
        if total and found == total:
            outcome = ALREADY_IN
        elif found:
            outcome = PARTLY_IN
        else:
            args = ["patch", "-p1", "--batch", "--forward", "--fuzz=0", "--silent", "-i", path]
            if run(args + ["--dry-run"], cwd=tree, capture_output=True).returncode == 0:
                r = run(args + ["--no-backup-if-mismatch"], cwd=tree, capture_output=True, text=True)
                if r.returncode != 0:
                    raise RuntimeError("%s passed its dry run but failed: %s" % (name, r.stdout + r.stderr))
                outcome = APPLIED
            elif run(["patch", "-p1", "--batch", "--reverse", "--fuzz=0", "--dry-run", "--silent", "-i", path],
                     cwd=tree, capture_output=True).returncode == 0:
                outcome = ALREADY_IN
            else:
                outcome = NO_FIT
        found_cves = cves(text)
        out.append((name, outcome, found_cves, skip_text(name, outcome, found_cves, changes, upstream)))
    return out


def read_series(text):
    return [line.split()[0] for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


# --- the record ---------------------------------------------------------------

def record_lines(plan, flavour_, sources, patches, epoch, version_text, toolchain, libs):
    """nimbra-openssl.txt: what was built, from which files, how. One
    key: value a line; scripts/release copies them into BUILDINFO.
    sources: [SourceFile]; patches: apply_series results, or the series
    (all applied) of a whole Debian source; toolchain: [(package, version)];
    libs: [(file name, sha256)]."""
    rel = plan.release
    lines = [("openssl-version", rel.upstream),
             ("openssl-version-text", version_text),
             ("openssl-debian", plan.debian_text())]
    if plan.whole:
        lines.append(("openssl-source", "Debian source package openssl %s" % rel.version))
    else:
        lines.append(("openssl-source", "upstream tarball of Debian openssl %s (its Debian files are not served)"
                      % rel.version))
    for n, f in enumerate(sources, 1):
        lines.append(("openssl-source-%d" % n, "%s sha256:%s" % (f.name, f.sha256)))
    if plan.patches is None:
        lines.append(("openssl-debian-patches", "none"))
    else:
        applied = [p[0] for p in patches if p[1] == APPLIED]
        lines.append(("openssl-debian-patches", "%s: %d of %d applied"
                      % (plan.patches.version, len(applied), len(patches))))
        lines.append(("openssl-debian-patches-applied", " ".join(applied) or "none"))
        skipped = [p[3] for p in patches if p[1] != APPLIED]
        if skipped:
            lines.append(("openssl-debian-patches-skipped", ", ".join(skipped)))
    lines.append(("openssl-configure", " ".join(CONFIGURE)))
    lines.append(("openssl-make", " ".join(MAKE_VARIABLES)))
    lines.append(("openssl-configure-hash", flavour_))
    lines.append(("openssl-source-date-epoch", str(epoch)))
    for package, version in toolchain:
        lines.append(("openssl-toolchain-%s" % package, version))
    for name, digest in libs:
        lines.append(("openssl-sha256-%s" % name, digest))
    return "".join("%s: %s\n" % kv for kv in lines)


def read_record(text):
    out = {}
    for line in text.splitlines():
        k, sep, v = line.partition(": ")
        if sep:
            out[k] = v
    return out


# --- the run ------------------------------------------------------------------

def say(text):
    sys.stdout.write("setup: " + text + "\n")
    sys.stdout.flush()


class Failed(Exception):
    pass


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def apt_proxy_env():
    """curl goes the way apt goes: apt's own HTTP proxy, if it has one."""
    env = dict(os.environ)
    r = run(["apt-config", "shell", "P", "Acquire::http::Proxy"])
    m = re.search(r"P='([^']+)'", r.stdout or "")
    if m and not env.get("http_proxy") and m.group(1).upper() != "DIRECT":
        env["http_proxy"] = m.group(1)
    return env


class Mirror:
    """The files of the cache and of the mirror, each looked at once. Once the
    mirror does not answer it is not asked again in this run."""

    def __init__(self, store):
        self.store = store
        self.uris = {}
        self.seen = {}
        # NIMBRA_OFFLINE: the mirror is not asked (the tests set it, as they
        # reach no further than this machine); what the cache holds is used.
        self.down = Unreachable(OFFLINE_REASON) if os.environ.get("NIMBRA_OFFLINE") else None
        self.env = apt_proxy_env()

    def url(self, f):
        if f.release not in self.uris:
            with tempfile.TemporaryDirectory(prefix="nimbra-apt-") as empty:
                r = run(["apt-get", "source", "-q", "--print-uris", "--only-source", "openssl=" + f.release],
                        cwd=empty)
            self.uris[f.release] = read_uris(r.stdout)
        url, digest = self.uris[f.release].get(f.name, (None, None))
        if url is None or digest != f.sha256:
            raise Failed("apt-get source --print-uris openssl=%s does not list %s with the SHA256 of apt-cache "
                         "showsrc" % (f.release, f.name))
        return url

    def cached(self, f):
        path = os.path.join(self.store, f.name)
        if not os.path.isfile(path):
            return False
        if sha256_of(path) == f.sha256:
            return True
        say("the cached %s does not match the SHA256 of apt's Sources index; it is fetched again" % f.name)
        os.unlink(path)
        return False

    def __call__(self, f):
        if f.name not in self.seen:
            self.seen[f.name] = self._status(f)
        return self.seen[f.name]

    def _status(self, f):
        if self.cached(f):
            return CACHED
        if self.down:
            return self.down
        url = self.url(f)
        r = run(["curl", "-sS", "-I", "-L", "-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "20",
                 "--max-time", "60", url], env=self.env)
        code = r.stdout.strip()
        if r.returncode != 0:
            self.down = Unreachable((r.stderr.strip().splitlines() or ["curl status %d" % r.returncode])[-1])
            return self.down
        if code in ("404", "410"):
            return MISSING
        if code.startswith("2"):
            return SERVED
        self.down = Unreachable("it answered HTTP %s for %s" % (code, url))
        return self.down

    def fetch(self, f):
        """The cached file, fetched first when need be; checked either way."""
        path = os.path.join(self.store, f.name)
        if self(f) == CACHED or self.cached(f):
            return path
        os.makedirs(self.store, exist_ok=True)
        part = path + ".part"
        r = run(["curl", "-sS", "-f", "-L", "--retry", "2", "--connect-timeout", "20", "-o", part, self.url(f)],
                env=self.env)
        if r.returncode != 0:
            raise Failed("cannot fetch %s: %s" % (f.name, r.stderr.strip()))
        digest = sha256_of(part)
        if digest != f.sha256:
            os.unlink(part)
            raise Failed("%s from the mirror has SHA256 %s, but apt's Sources index says %s" % (f.name, digest, f.sha256))
        os.replace(part, path)
        say("fetched %s into %s" % (f.name, self.store))
        return path


SOURCE_LISTS = "/etc/apt/sources.list.d"


def deb_src_entries():
    """deb-src entries for the mirrors of apt's deb entries: (file, its text, from where)."""
    deb822 = os.path.join(SOURCE_LISTS, "debian.sources")
    if os.path.isfile(deb822):
        with open(deb822) as f:
            text = re.sub(r"(?m)^Types:\s*deb\s*$", "Types: deb-src", f.read())
        return os.path.join(SOURCE_LISTS, "nimbra-deb-src.sources"), text, deb822
    with open("/etc/apt/sources.list") as f:
        text = "".join("deb-src " + line[4:] for line in f if line.startswith("deb "))
    return os.path.join(SOURCE_LISTS, "nimbra-deb-src.list"), text, "/etc/apt/sources.list"


def apt_releases():
    """apt's openssl source releases; adds a deb-src list when apt has none.
    Returns (releases, why none could be had)."""
    releases = read_releases(run(["apt-cache", "showsrc", "--only-source", "openssl"]).stdout)
    if releases:
        return releases, ""
    path, text, origin = deb_src_entries()
    if not os.path.exists(path):
        say("adding %s: deb-src entries for the mirrors of %s, so that apt can find the source of Debian's "
            "openssl for the Windows build" % (path, origin))
        r = run(as_root(["tee", path]), input=text, stdin=None)
        if r.returncode != 0:
            raise Failed("cannot write %s: %s" % (path, r.stderr.strip()))
    say("refreshing apt's package lists (apt-get update), for the source index of openssl")
    r = run(as_root(["apt-get", "update", "-q"]))
    if r.returncode != 0:
        return [], "apt-get update failed: " + (r.stderr.strip().splitlines() or ["status %d" % r.returncode])[-1]
    releases = read_releases(run(["apt-cache", "showsrc", "--only-source", "openssl"]).stdout)
    return releases, "" if releases else "apt lists no source of openssl even after apt-get update"


def complete_builds(cache):
    out = set()
    for name in os.listdir(cache) if os.path.isdir(cache) else []:
        d = os.path.join(cache, name)
        if (name.startswith("openssl-mingw64-") and not os.path.islink(d) and
                all(os.path.isfile(os.path.join(d, p)) for p in
                    ("nimbra-openssl.txt", "debian-version", "lib/libssl.a", "lib/libcrypto.a"))):
            out.add(name)
    return out


def link(cache, name):
    """Points CACHE/openssl-mingw64 at a build (relative, so that a copied
    cache works); atomically, as builds may be reading it."""
    path = os.path.join(cache, "openssl-mingw64")
    if os.path.islink(path) and os.readlink(path) in (name, os.path.join(cache, name)):
        return
    was = os.readlink(path) if os.path.islink(path) else None
    tmp = "%s.new-%d" % (path, os.getpid())
    os.symlink(name, tmp)
    os.replace(tmp, path)
    say("%s -> %s%s" % (path, name, " (was %s)" % os.path.basename(was) if was else ""))


def toolchain_versions():
    r = run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\n"] + TOOLCHAIN)
    return [tuple(line.split("\t")) for line in r.stdout.splitlines() if "\t" in line]


def because(why):
    return ": " + "; ".join(why) if why else ""


def build(plan, why, mirror, cache, flavour_, jobs):
    """Builds the plan into CACHE/<key>; returns its folder. why: the reasons
    for a tarball build, said as it starts."""
    started = time.monotonic()
    key = plan.key(flavour_)
    files = [mirror.fetch(f) for f in plan.files()]
    work = tempfile.mkdtemp(prefix="nimbra-openssl-")
    log_path = os.path.join(work, "build.log")
    log = open(log_path, "w")

    def step(argv, cwd, env=None):
        log.write("$ %s\n" % " ".join(argv))
        log.flush()
        r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            log.close()
            kept = os.path.join(cache, key + ".log")
            shutil.copyfile(log_path, kept)
            with open(kept, errors="replace") as f:
                tail = f.read().splitlines()[-25:]
            sys.stderr.write("\n".join(tail) + "\n")
            raise Failed("building %s failed at: %s (the whole log: %s)" % (plan.describe(), " ".join(argv), kept))

    try:
        src = os.path.join(work, "openssl-" + plan.release.upstream)
        for path in files:
            os.symlink(path, os.path.join(work, os.path.basename(path)))
        if plan.whole:
            say("building %s for mingw64 from Debian's source and patches (a few minutes, once)%s"
                % (plan.describe(), because(why)))
            dsc = [os.path.basename(p) for p in files if p.endswith(".dsc")][0]
            # Every file was checked against apt's signed index already;
            # dpkg-source checks them against the .dsc once more.
            step(["dpkg-source", "-x", dsc, src], work)
            r = run(["dpkg-parsechangelog", "-l", os.path.join(src, "debian", "changelog"), "-STimestamp"])
            if r.returncode != 0 or not r.stdout.strip().isdigit():
                raise Failed("dpkg-parsechangelog gives no date for %s: %s" % (plan.describe(), r.stderr.strip()))
            epoch = int(r.stdout.strip())
            with open(os.path.join(src, "debian", "patches", "series")) as f:
                series = read_series(f.read())
            patches = [(n, APPLIED, [], n) for n in series]
            say("%d Debian patches applied" % len(series))
        else:
            say("building %s for mingw64 (a few minutes, once)%s" % (plan.describe(), because(why)))
            os.mkdir(src)
            step(["tar", "-xf", files[0], "-C", src, "--strip-components=1"], work)
            # The tarball's own date for buildinf.h: the Debian changelog that
            # would give one is of another release.
            epoch = int(os.stat(os.path.join(src, "VERSION.dat")).st_mtime)
            patches = []
            if plan.patches:
                debian_dir = os.path.join(work, "debian-" + plan.patches.version)
                os.mkdir(debian_dir)
                step(["tar", "-xf", files[1], "-C", debian_dir], work)
                patch_dir = os.path.join(debian_dir, "debian", "patches")
                with open(os.path.join(patch_dir, "series")) as f:
                    series = read_series(f.read())
                patches = apply_series(src, patch_dir, series, plan.release.upstream)
            say(patch_summary(plan, patches))
            for line in unlisted_fixes(patches, plan.release.upstream):
                say("warning: " + line)
        env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "TZ": "UTC", "HOME": work,
               "SOURCE_DATE_EPOCH": str(epoch), "TMPDIR": work}
        step(["./Configure"] + CONFIGURE, src, env)
        make_vars = [v.replace("@SRC@", src).replace("@VERSION@", plan.release.upstream) for v in MAKE_VARIABLES]
        step(["make", "-j%d" % jobs, "build_libs"] + make_vars, src, env)

        stage = os.path.join(cache, ".%s.%d" % (key, os.getpid()))
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, "include", "openssl"))
        os.makedirs(os.path.join(stage, "lib"))
        headers = os.path.join(src, "include", "openssl")
        for name in sorted(os.listdir(headers)) + ["applink.c"]:
            if name.endswith(".h") or name == "applink.c":
                origin = os.path.join(src, "ms", name) if name == "applink.c" else os.path.join(headers, name)
                shutil.copyfile(origin, os.path.join(stage, "include", "openssl", name))
        libs = []
        for name in ("libssl.a", "libcrypto.a"):
            shutil.copyfile(os.path.join(src, name), os.path.join(stage, "lib", name))
            libs.append((name, sha256_of(os.path.join(stage, "lib", name))))
        with open(os.path.join(src, "include", "openssl", "opensslv.h")) as f:
            m = re.search(r'#\s*define\s+OPENSSL_VERSION_TEXT\s+"([^"]*)"', f.read())
        version_text = m.group(1) if m else "OpenSSL " + plan.release.upstream
        with open(os.path.join(stage, "debian-version"), "w") as f:
            f.write(plan.debian_text() + "\n")
        with open(os.path.join(stage, "nimbra-openssl.txt"), "w") as f:
            f.write(record_lines(plan, flavour_, plan.files(), patches, epoch, version_text,
                                 toolchain_versions(), libs))
        final = os.path.join(cache, key)
        if os.path.exists(final):
            shutil.rmtree(final)
        os.rename(stage, final)
    finally:
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    took = int(time.monotonic() - started)
    say("OpenSSL for mingw64 is in %s (built in %d min %02d s)" % (final, took // 60, took % 60))
    return final


def main(argv):
    fetch_only = argv[1:] == ["--fetch-only"]
    if argv[1:] and not fetch_only:
        sys.stderr.write(__doc__.split("usage:", 1)[1].join(["usage:", ""]))
        return 2
    cache = os.environ.get("NIMBRA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "nimbra")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".openssl-mingw64.lock"), "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say("waiting for another set-up that is building OpenSSL in %s" % cache)
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            return run_locked(cache, fetch_only)
        except Failed as e:
            sys.stderr.write("setup: %s\n" % e)
            return 1
        except FileNotFoundError as e:
            if e.filename and os.sep not in str(e.filename):
                sys.stderr.write("setup: %s is not installed (scripts/setup installs it)\n" % e.filename)
                return 1
            raise


def run_locked(cache, fetch_only):
    fl = flavour()
    builds = complete_builds(cache)
    mirror = Mirror(os.path.join(cache, "sources"))
    releases, why_none = apt_releases()
    if releases:
        decision = choose(releases, mirror, builds, fl)
    else:
        records = {}
        for name in builds:
            with open(os.path.join(cache, name, "nimbra-openssl.txt")) as f:
                records[name] = read_record(f.read())
        decision = choose_from_builds(records, why_none)
    if decision.error:
        raise Failed(decision.error)
    if decision.offline:
        say(decision.offline)
    plan = decision.plan
    if decision.cached and not fetch_only:
        link(cache, decision.folder)
        return 0
    if fetch_only:
        if plan is None:
            raise Failed("no sources to fetch: apt lists no source of openssl")
        for f in plan.files():
            mirror.fetch(f)
        say("the sources of %s are in %s" % (plan.describe(), mirror.store))
        return 0
    jobs = int(os.environ.get("NIMBRA_JOBS") or os.cpu_count() or 1)
    final = build(plan, decision.why, mirror, cache, fl, jobs)
    link(cache, os.path.basename(final))
    return 0


def choose_from_builds(records, reason):
    """apt lists no openssl source (no deb-src index, and apt-get update could
    not fetch one): the newest complete build in the cache, if any.
    records: {folder: its nimbra-openssl.txt as read_record gives it}."""
    mine = {n: r for n, r in records.items() if r.get("openssl-configure-hash") == flavour()}
    if not mine:
        return Decision(error="%s, and the cache holds no build of OpenSSL for mingw64" % reason)
    # The newest version; of one version, Debian's whole source first.
    name = max(sorted(mine), key=lambda n: (debver.key(mine[n].get("openssl-version", "0")),
                                            mine[n].get("openssl-source", "").startswith("Debian source")))
    r = mine[name]
    return Decision(None, True, name, [], "%s; using the cached build of OpenSSL %s (%s)"
                    % (reason, r.get("openssl-version"), r.get("openssl-debian")))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
