"""Stands in for dpkg, dpkg-query, apt-cache and apt-get in the set-up tests.

It answers from a JSON state file ($FAKE_APT_STATE) and writes every call to
$FAKE_APT_LOG, one JSON list a line, so that a test can say which apt commands
ran. `apt-get install` without -s "installs" into the state.

usage: fake_apt.py TOOL ARGS...   (through small wrappers named like the tool)
"""
import json
import os
import sys

FIELDS = {"${Architecture}": "amd64", "${Status}": "install ok installed"}
TOOLS = ("dpkg", "dpkg-query", "apt-cache", "apt-get")


def scripts_lib(source, *names):
    """The set-up modules of scripts/lib in the source tree, imported."""
    import importlib
    sys.path.insert(0, os.path.join(source, "scripts", "lib"))
    return tuple(importlib.import_module(n) for n in names)


def install(bin_dir):
    """Puts a wrapper named like each apt tool into bin_dir (made here), for
    the front of PATH."""
    os.mkdir(bin_dir)
    for tool in TOOLS:
        path = os.path.join(bin_dir, tool)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec python3 "%s" %s "$@"\n' % (os.path.abspath(__file__), tool))
        os.chmod(path, 0o755)


def main():
    tool, args = sys.argv[1], sys.argv[2:]
    path = os.environ["FAKE_APT_STATE"]
    with open(path) as f:
        state = json.load(f)
    with open(os.environ["FAKE_APT_LOG"], "a") as f:
        f.write(json.dumps([tool] + args) + "\n")
    out = sys.stdout
    if tool == "dpkg":
        out.write("amd64\n")
    elif tool == "dpkg-query":
        fmt = args[args.index("-f") + 1]
        names = args[args.index("-f") + 2:]
        for name, (version, source, source_version) in sorted(state["installed"].items()):
            if names and name not in names:
                continue
            line = fmt
            for k, v in dict(FIELDS, **{"${Package}": name, "${Version}": version, "${source:Package}": source,
                                        "${source:Version}": source_version}).items():
                line = line.replace(k, v)
            out.write(line)
    elif tool == "apt-cache" and args[0] == "show":
        records = []
        for version, source in state["available"].get(args[1], []):
            records.append("Package: %s\nVersion: %s\n%s" % (args[1], version,
                                                             "Source: %s\n" % source if source else ""))
        out.write("\n".join(records))
        return 0 if records else 100
    elif tool == "apt-cache" and args[0] == "showsrc":
        out.write(state.get("showsrc", ""))
    elif tool == "apt-get" and "source" in args:
        out.write(state["uris"].get(args[-1].split("=", 1)[1], ""))
    elif tool == "apt-get" and "install" in args:
        if "-s" in args:
            out.write(state["simulation"])
            return 0
        for spec in [a for a in args[args.index("install") + 1:] if not a.startswith("-")]:
            name, _, version = spec.partition("=")
            state["installed"][name] = [version or state["candidate"][name], name, version or state["candidate"][name]]
        with open(path, "w") as f:
            json.dump(state, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
