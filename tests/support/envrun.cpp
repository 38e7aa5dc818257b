// Test-only Windows launcher. Wine puts its own APPDATA into every process it
// starts from Linux and drops empty variables, so tests start the program
// under test through this: it edits its own environment, then starts the
// target with CreateProcessW, passing on handles, folder and exit code.
//
//   envrun.exe [-s NAME=VALUE | -u NAME | -n]... -- PROGRAM [ARGS...]
//     -s  set NAME (VALUE may be empty)     -u  remove NAME
//     -n  start the target without a standard-input handle
//     -i  give the target one more inheritable handle (an event), whose value
//         it finds in NIMBRA_TEST_EXTRA_HANDLE
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') out.append(slashes + 1, L'\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool no_stdin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
    } else if (a == L"-n") {
      no_stdin = true;
    } else if (a == L"-i") {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE extra = CreateEventW(&sa, TRUE, FALSE, nullptr);
      SetEnvironmentVariableW(L"NIMBRA_TEST_EXTRA_HANDLE",
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(extra)).c_str());
    } else if (a == L"-u" && i + 1 < argc) {
      SetEnvironmentVariableW(argv[++i], nullptr);
    } else if (a == L"-s" && i + 1 < argc) {
      std::wstring kv = argv[++i];
      auto eq = kv.find(L'=');
      if (eq == std::wstring::npos) return 125;
      SetEnvironmentVariableW(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    } else {
      return 125;
    }
  }
  if (i >= argc) return 125;
  std::wstring cmdline;
  for (int k = i; k < argc; ++k) {
    if (k > i) cmdline += L' ';
    cmdline += quote(argv[k]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = no_stdin ? nullptr : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 126;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 127;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
