// Test-only Windows program.
//   holdfile PATH            keeps PATH open without delete sharing (as a
//                            running program would) until a line arrives on
//                            standard input; prints "held" once the file is
//                            open.
//   holdfile --scan PATH     the same, sharing everything (as a virus scanner
//                            reading a fresh file would).
//   holdfile --write PATH    tries to open PATH for writing, sharing
//                            everything, and prints "opened" or
//                            "refused N" with the system's error code.
//   holdfile --replace FROM PATH
//                            tries to move FROM onto PATH, replacing it,
//                            and prints "replaced" or "refused N".
#include <windows.h>

#include <string>

namespace {
void say(const std::string& text) {
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--write") {
    HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      say("refused " + std::to_string(GetLastError()) + "\n");
      return 0;
    }
    say("opened\n");
    CloseHandle(h);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"--replace") {
    if (!MoveFileExW(argv[2], argv[3], MOVEFILE_REPLACE_EXISTING)) {
      say("refused " + std::to_string(GetLastError()) + "\n");
      return 0;
    }
    say("replaced\n");
    return 0;
  }
  bool scan = argc == 3 && std::wstring(argv[1]) == L"--scan";
  if (argc != 2 && !scan) return 2;
  DWORD share = scan ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  HANDLE h = CreateFileW(argv[argc - 1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  say("held\n");
  char c;
  DWORD n;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
  CloseHandle(h);
  return 0;
}
