#!/usr/bin/env python3
"""Makes a release as a vendor would, from a fresh copy of the sources: the
files that a clone of the working tree would hold (no build folders),
committed in a repository of their own, a
minisign key of its own, a channels file with an ASCII and a non-ASCII
channel, and scripts/release run from outside the copy with relative paths.
What it printed and its exit status are kept in WORK for the release tests.

Staging copies are made too, for STAGING_HOST, trusting TEST_CA.

usage: make_release.py SOURCE WORK TEST_CA
"""
import os
import shutil
import subprocess
import sys

# Nothing listens there: the release says the site does not answer yet, and
# writes the copies all the same. An address, so that no name is looked up.
HOST = "127.0.0.1:47459"
# Where test_staging.py serves a site for the staging copies.
STAGING_HOST = "127.0.0.1:47475"
CHANNELS = "# two partners\nAlpha\n\n渠道Ω\n"


def source_files(source):
    """Tracked and new files of the working tree, as a commit would hold them;
    outside git, every file but the build folders."""
    r = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                       capture_output=True)
    if r.returncode == 0:
        names = sorted(set(n.decode() for n in r.stdout.split(b"\0") if n))
    else:
        names = []
        for folder, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if folder != source or d not in ("build", ".git")]
            names += [os.path.relpath(os.path.join(folder, f), source) for f in files]
    return [n for n in names if os.path.isfile(os.path.join(source, n))]


def main():
    source, work, test_ca = (os.path.abspath(a) for a in sys.argv[1:4])
    if os.path.exists(work):
        shutil.rmtree(work)
    clone = os.path.join(work, "clone")
    for name in source_files(source):
        dst = os.path.join(clone, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(os.path.join(source, name), dst)

    # A repository of its own with one commit, as a vendor's clone would be:
    # the release records that commit, and --verify rebuilds from it.
    git = ["git", "-C", clone, "-c", "user.name=nimbra release test", "-c", "user.email=release@nimbra.invalid"]
    stamp = {"GIT_AUTHOR_DATE": "2026-01-02T03:04:05Z", "GIT_COMMITTER_DATE": "2026-01-02T03:04:05Z"}
    for cmd in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the sources under test"]):
        subprocess.run(git + cmd, check=True, capture_output=True, env=dict(os.environ, **stamp))
    # A file git does not track cannot reach the exe: the tree is still clean.
    with open(os.path.join(clone, "vendor-notes.txt"), "w") as f:
        f.write("not part of the release\n")

    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(work, "installers.pub"),
                    "-s", os.path.join(work, "installers.key")], check=True, capture_output=True)
    with open(os.path.join(work, "channels.txt"), "w", encoding="utf-8") as f:
        f.write(CHANNELS)

    r = subprocess.run([os.path.join(clone, "scripts", "release"), "--host", HOST,
                        "--public-key", "installers.pub", "--channels-file", "channels.txt", "--out", "out", "--check-site",
                        "--staging-host", STAGING_HOST, "--staging-ca", test_ca],
                       cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
    for name, data in (("stdout", r.stdout), ("stderr", r.stderr), ("status", b"%d\n" % r.returncode)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    sys.stdout.buffer.write(r.stdout)
    sys.stdout.buffer.write(r.stderr)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
