// A stand-in installer for tests: prints the command line it was given and
// its current folder, then exits with the code in NIMBRA_TEST_INSTALLER_EXIT
// (decimal, default 0), so tests can check what an installer sees. On
// Windows, when NIMBRA_TEST_EXTRA_HANDLE names a handle value that a parent
// made inheritable, it also says whether that handle reached it.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <string>

namespace {
std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
void put(const std::string& s) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}
}  // namespace

int main() {
  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  put("installer: command line [" + utf8(GetCommandLineW()) + "]\n");
  put("installer: folder [" + utf8(cwd) + "]\n");
  wchar_t extra[32];
  if (GetEnvironmentVariableW(L"NIMBRA_TEST_EXTRA_HANDLE", extra, 32)) {
    DWORD flags;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(extra)));
    bool got = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    put(std::string("installer: extra handle [") + (got ? "inherited" : "absent") + "]\n");
  }
  wchar_t code[32];
  DWORD n = GetEnvironmentVariableW(L"NIMBRA_TEST_INSTALLER_EXIT", code, 32);
  ExitProcess(n ? static_cast<UINT>(std::stoull(code)) : 0);
}
#else
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
  char cwd[4096];
  std::printf("installer: command line [%s]\ninstaller: folder [%s]\n", line.c_str(),
              getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::fflush(stdout);
  const char* code = std::getenv("NIMBRA_TEST_INSTALLER_EXIT");
  return code ? static_cast<int>(std::strtoull(code, nullptr, 10)) : 0;
}
#endif
