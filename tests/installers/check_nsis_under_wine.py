#!/usr/bin/env python3
"""Runs nsis-x64-user.exe from INSTALLERS_DIR under Wine, from a copy in a
fresh folder, and checks that it really ran: exit status 7 and nsis-ran.txt
beside it holding exactly "nsis-ran\\r\\n". (The x86 installer needs a
32-bit Wine, which this machine does not have.)
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    if len(sys.argv) != 2:
        print("usage: check_nsis_under_wine.py INSTALLERS_DIR", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="nimbra-nsis-") as work:
        work = Path(work)
        exe = work / "nsis-x64-user.exe"
        shutil.copyfile(Path(sys.argv[1]) / exe.name, exe)
        # Output into a file: Wine's helper processes keep a pipe open long
        # after the program ends.
        log = work / "wine.log"
        env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        with open(log, "wb") as out:
            status = subprocess.run(["wine", str(exe)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out, timeout=240).returncode
        problems = []
        if status != 7:
            problems.append(f"exit status {status}, expected 7")
        ran = work / "nsis-ran.txt"
        if not ran.is_file():
            problems.append("it wrote no nsis-ran.txt beside itself")
        elif ran.read_bytes() != b"nsis-ran\r\n":
            problems.append(f"nsis-ran.txt holds {ran.read_bytes()!r}, expected b'nsis-ran\\r\\n'")
        if problems:
            sys.stdout.write(log.read_text(errors="replace"))
            print("check_nsis_under_wine: " + "; ".join(problems), file=sys.stderr)
            return 1
    print("check_nsis_under_wine: nsis-x64-user.exe ran under Wine: status 7, nsis-ran.txt written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
