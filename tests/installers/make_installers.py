#!/usr/bin/env python3
"""Builds real installers for the site checker's tests, into OUTDIR:

  nsis-x64-user.exe   NSIS, x86-64, RequestExecutionLevel user (runs under this machine's Wine)
  nsis-x86-user.exe   NSIS, x86, RequestExecutionLevel user (runs on Windows under WoW64)
  nsis-x64-admin.exe  NSIS, x86-64, RequestExecutionLevel admin
  package.msi         a minimal wixl package with one small file

Each NSIS installer runs silently, writes nsis-ran.txt beside itself and
exits with status 7, so a test can tell that it really ran. Each file is
made in a temporary folder inside OUTDIR and renamed into place; a file
newer than this script is kept. The tools' output is shown only when they
fail; then the script exits with status 1.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PROG = "make_installers"

NSIS_SCRIPT = r"""Unicode true
Target {target}
Name "nimbra test installer"
OutFile "{out}"
SilentInstall silent
RequestExecutionLevel {level}

Section
  FileOpen $0 "$EXEDIR\nsis-ran.txt" w
  FileWrite $0 "nsis-ran$\r$\n"
  FileClose $0
  SetErrorLevel 7
SectionEnd
"""

NSIS_INSTALLERS = {
    "nsis-x64-user.exe": ("amd64-unicode", "user"),
    "nsis-x86-user.exe": ("x86-unicode", "user"),
    "nsis-x64-admin.exe": ("amd64-unicode", "admin"),
}

WIXL_SOURCE = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="nimbra test package" Manufacturer="nimbra tests" Version="1.0.0"
           Language="1033" UpgradeCode="6F1D2C5A-8E3B-4C7D-9A10-2B3C4D5E6F70">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="NimbraTest">
          <Component Id="Readme" Guid="0B8E2F4A-1C3D-4E5F-8A9B-0C1D2E3F4A5B">
            <File Id="ReadmeFile" Source="readme.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Readme"/></Feature>
  </Product>
</Wix>
"""


def fail(message, output=None):
    if output:
        sys.stderr.write(output if output.endswith("\n") else output + "\n")
    print(f"{PROG}: {message}", file=sys.stderr)
    sys.exit(1)


def run_tool(command, cwd, name):
    tool = command[0]
    if shutil.which(tool) is None:
        fail(f"{tool} not found: run scripts/setup (it installs nsis, msitools and wixl)")
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    if result.returncode != 0:
        fail(f"{tool} failed (status {result.returncode}) making {name}", result.stdout)


def make_nsis(work, name, target, level):
    (work / "installer.nsi").write_text(NSIS_SCRIPT.format(target=target, out=name, level=level))
    run_tool(["makensis", "-V2", "installer.nsi"], work, name)


def make_msi(work, name):
    (work / "readme.txt").write_text("nimbra test package\n")
    (work / "package.wxs").write_text(WIXL_SOURCE)
    run_tool(["wixl", "-o", name, "package.wxs"], work, name)


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print(f"usage: {Path(sys.argv[0]).name} OUTDIR", file=sys.stderr)
        return 2
    out = Path(sys.argv[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    script_time = Path(__file__).stat().st_mtime

    jobs = {name: (lambda work, n=name, t=t, lv=lv: make_nsis(work, n, t, lv))
            for name, (t, lv) in NSIS_INSTALLERS.items()}
    jobs["package.msi"] = lambda work: make_msi(work, "package.msi")

    built = 0
    for name, make in jobs.items():
        final = out / name
        if final.is_file() and final.stat().st_mtime > script_time:
            continue
        with tempfile.TemporaryDirectory(prefix=f".{name}.", dir=out) as work:
            work = Path(work)
            make(work)
            if not (work / name).is_file():
                fail(f"no {name} was made")
            os.replace(work / name, final)
        built += 1
    print(f"{PROG}: {len(jobs)} installers in {out} ({built} made, {len(jobs) - built} up to date)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
