; The demo site's installer: a real 64-bit NSIS installer, of the kind a
; vendor ships. It runs silently at user level, writes
; nimbra-demo-installed.txt beside itself, says so on the console it shares
; with nimbra-get and exits with 0.
;
; scripts/demo builds it: makensis -DOUTFILE=PATH demo/installer.nsi
!ifndef OUTFILE
  !error "give the installer's path: makensis -DOUTFILE=PATH installer.nsi"
!endif

Unicode true
Target amd64-unicode
Name "Nimbra demo"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user

Section
  FileOpen $0 "$EXEDIR\nimbra-demo-installed.txt" w
  FileWrite $0 "Nimbra demo 1.4.2, installed by $EXEFILE$\r$\n"
  FileClose $0

  ; A GUI program has no console of its own: the standard output handle it
  ; was started with, if any, is nimbra-get's.
  System::Call "kernel32::GetStdHandle(i -11) p .r1"
  StrCmp $1 0 done
  StrCmp $1 -1 done
  FileWrite $1 "    (demo installer) Nimbra demo 1.4.2 installed: wrote nimbra-demo-installed.txt beside $EXEFILE$\n"
done:
  SetErrorLevel 0
SectionEnd
