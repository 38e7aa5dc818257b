"""Which Debian packages set-up installs, at which versions, and whether apt
may go ahead.

Set-up installs what is missing and never upgrades, downgrades or removes a
package that is already installed: a build machine's TLS library, say, stays
at whatever its administrator put there. A missing package built from the same
Debian source as an installed one (libssl-dev beside libssl3) is asked for at
the installed one's version, so that apt need not move the installed one to
satisfy an exact dependency. apt's own simulation of the install is then read,
and set-up refuses if it would still touch an installed package.

usage: setup_plan.py [--prog NAME] PACKAGE...
  (need_packages in scripts/lib/common.sh runs it for scripts/setup and
  scripts/fuzz; NAME, "setup" unless given, begins its lines)
"""
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debver  # noqa: E402
from system import as_root, run  # noqa: E402

# What dpkg says of an installed package, and what apt offers of one.
Installed = collections.namedtuple("Installed", "version source source_version")
Candidate = collections.namedtuple("Candidate", "version source source_version")
# One package to ask apt for: version None means apt's candidate.
Pick = collections.namedtuple("Pick", "name version because")
# An installed package that an apt run would change; new is None for a removal.
Change = collections.namedtuple("Change", "name old new kind")


def plan_install(missing, installed, available):
    """The packages to ask apt for.

    missing: names of packages that are not installed; installed: {name:
    Installed}; available: {name: [Candidate]} for each missing package.
    A missing package whose Debian source also built an installed package is
    pinned to the version apt has of it from that same source release; when
    apt has none, it is left to apt's candidate (and the simulation decides).
    """
    picks = []
    for name in missing:
        candidates = available.get(name, [])
        sources = {c.source for c in candidates}
        siblings = sorted(((n, i) for n, i in installed.items() if i.source in sources),
                          key=lambda s: debver.key(s[1].source_version), reverse=True)
        pick = Pick(name, None, "")
        for sibling, info in siblings:
            same = [c for c in candidates if c.source == info.source and c.source_version == info.source_version]
            if same:
                version = max((c.version for c in same), key=debver.key)
                pick = Pick(name, version, "the version of the installed %s" % sibling)
                break
        if pick.version is None and siblings:
            sibling, info = siblings[0]
            pick = Pick(name, None, "apt has no %s of %s %s, the source of the installed %s"
                        % (name, info.source, info.source_version, sibling))
        picks.append(pick)
    return picks


_INST = re.compile(r"^Inst (\S+) (?:\[(\S+)\] )?\((\S+) ")
_GONE = re.compile(r"^(?:Remv|Purg) (\S+)(?: \[(\S+)\])?")


def read_simulation(text):
    """apt-get install -s output -> (new packages [(name, version)], changes to
    installed ones [Change]). Changes are upgrades, downgrades, reinstalls
    and removals."""
    new, changes = [], []
    for line in text.splitlines():
        m = _INST.match(line)
        if m:
            name, old, version = m.groups()
            if old is None:
                new.append((name, version))
            else:
                order = debver.compare(version, old)
                kind = "upgrade" if order > 0 else "downgrade" if order < 0 else "reinstall"
                changes.append(Change(name, old, version, kind))
            continue
        m = _GONE.match(line)
        if m:
            changes.append(Change(m.group(1), m.group(2) or "?", None, "removal"))
    return new, changes


def spec(pick):
    return pick.name if pick.version is None else "%s=%s" % (pick.name, pick.version)


def refusal(picks, changes, prog="setup"):
    """What set-up says when apt would change installed packages: each of them
    with its versions, and how to go on."""
    asked = " ".join(spec(p) for p in picks)
    lines = ["%s: installing %s would change packages that are already installed:" % (prog, asked)]
    width = max(len(c.name) for c in changes)
    for c in changes:
        what = "%s (removal)" % c.old if c.new is None else "%s -> %s (%s)" % (c.old, c.new, c.kind)
        lines.append("  %s  %s" % (c.name.ljust(width), what))
    commands = []
    moved = [c for c in changes if c.new is not None]
    removed = [c for c in changes if c.new is None]
    if moved:
        commands.append("apt-get install " + " ".join("%s=%s" % (c.name, c.new) for c in moved))
    if removed:
        commands.append("apt-get remove " + " ".join(c.name for c in removed))
    lines.append("%s: set-up never upgrades, downgrades or removes an installed package; nothing was installed."
                 % prog)
    lines.append("  To go on, either make those changes yourself (%s) and run scripts/%s again,"
                 % ("; ".join(commands), prog))
    lines.append("  or install %s yourself at versions that fit what is installed."
                 % " ".join(p.name for p in picks))
    return "\n".join(lines) + "\n"


def installing_text(picks, new, prog="setup"):
    """The line set-up prints before apt installs: every package with its
    version, the asked-for ones first."""
    versions = dict(new)
    asked = {p.name for p in picks}
    parts = []
    for p in picks:
        text = "%s %s" % (p.name, versions.get(p.name, p.version or "?"))
        if p.because:
            text += " (%s)" % p.because
        parts.append(text)
    others = ["%s %s" % (n, v) for n, v in new if n not in asked]
    text = "%s: installing %s" % (prog, ", ".join(parts))
    if others:
        text += ", and %d package%s they need: %s" % (len(others), "" if len(others) == 1 else "s", ", ".join(others))
    return text + "\n"


# --- reading dpkg and apt -----------------------------------------------------

def read_installed(text, native_arch):
    """dpkg-query -W -f '${Package}\\t${Architecture}\\t${Status}\\t${Version}\\t
    ${source:Package}\\t${source:Version}\\n' -> {name: Installed}. Packages of
    another architecture are named name:arch, as apt names them."""
    out = {}
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) != 6:
            continue
        name, arch, status, version, source, source_version = fields
        if not status.endswith(" installed"):
            continue
        if arch not in (native_arch, "all"):
            name = "%s:%s" % (name, arch)
        out[name] = Installed(version, source or name, source_version or version)
    return out


def read_candidates(text):
    """apt-cache show NAME -> [Candidate], one for each version apt has."""
    out = []
    for record in re.split(r"\n\s*\n", text):
        fields = {}
        for line in record.splitlines():
            if line[:1] not in (" ", "\t") and ":" in line:
                k, _, v = line.partition(":")
                fields[k] = v.strip()
        if "Package" not in fields or "Version" not in fields:
            continue
        source, source_version = fields["Package"], fields["Version"]
        if fields.get("Source"):
            m = re.match(r"(\S+)(?: \((\S+)\))?", fields["Source"])
            source = m.group(1)
            source_version = m.group(2) or fields["Version"]
        out.append(Candidate(fields["Version"], source, source_version))
    return out


# --- the run ------------------------------------------------------------------

DPKG_FORMAT = "${Package}\t${Architecture}\t${Status}\t${Version}\t${source:Package}\t${source:Version}\n"


def say(text):
    sys.stdout.write(text if text.endswith("\n") else text + "\n")
    sys.stdout.flush()


def stop(prog, text, output=""):
    if output:
        sys.stderr.write(output if output.endswith("\n") else output + "\n")
    sys.stderr.write("%s: %s\n" % (prog, text))
    sys.exit(1)


def installed_now():
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    return read_installed(run(["dpkg-query", "-W", "-f", DPKG_FORMAT]).stdout, arch)


def main(wanted, prog="setup"):
    before = installed_now()
    missing = [p for p in wanted if p not in before]
    if not missing:
        return 0
    if not os.environ.get("NIMBRA_APT_UPDATED"):
        say("%s: refreshing apt's package lists (apt-get update), to install %s" % (prog, " ".join(missing)))
        r = run(as_root(["apt-get", "update", "-q"]))
        if r.returncode != 0:
            stop(prog, "apt-get update failed (status %d)" % r.returncode, r.stdout + r.stderr)
    available = {}
    for name in missing:
        available[name] = read_candidates(run(["apt-cache", "show", name]).stdout)
        if not available[name]:
            stop(prog, "apt has no package %s: is this Debian 12 with its main archive in apt's sources?" % name)
    picks = plan_install(missing, before, available)
    specs = [spec(p) for p in picks]
    sim = run(["apt-get", "install", "-s", "-q", "--no-install-recommends"] + specs)
    if sim.returncode != 0:
        stop(prog, "apt cannot install %s (its simulation failed)" % " ".join(specs), sim.stdout + sim.stderr)
    new, changes = read_simulation(sim.stdout)
    if changes:
        sys.stderr.write(refusal(picks, changes, prog))
        return 1
    say(installing_text(picks, new, prog))
    r = run(as_root(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + specs),
            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    if r.returncode != 0:
        stop(prog, "apt-get install failed (status %d)" % r.returncode, r.stdout + r.stderr)
    after = installed_now()
    moved = [Change(n, i.version, after[n].version if n in after else None, "")
             for n, i in before.items() if n not in after or after[n].version != i.version]
    if moved:
        stop(prog, "apt changed installed packages after all: " +
             ", ".join("%s %s -> %s" % (c.name, c.old, c.new or "removed") for c in moved))
    absent = [p for p in wanted if p not in after]
    if absent:
        stop(prog, "still not installed after apt-get install: " + " ".join(absent))
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--prog"] and len(args) > 1:
        sys.exit(main(args[2:], args[1]))
    sys.exit(main(args))
