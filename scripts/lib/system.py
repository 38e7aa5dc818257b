"""Running the machine's own tools from set-up's Python (setup_plan.py,
openssl_source.py): output captured, never reading the terminal, and as root
for what changes the system. The shell scripts have as_root in common.sh."""
import os
import subprocess


def as_root(argv):
    """argv to run as root: as it is when this is root, through sudo otherwise."""
    return argv if os.geteuid() == 0 else ["sudo"] + argv


def run(argv, **kw):
    """subprocess.run with standard input closed and the output captured as
    text, unless the caller says otherwise."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(argv, **kw)
