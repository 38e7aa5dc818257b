// A stand-in installer for tests: prints the command line it was given and
// its current folder, then exits with the code in NIMBRA_TEST_INSTALLER_EXIT
// (decimal, default 0), so tests can check what an installer sees. On
// Windows, when NIMBRA_TEST_EXTRA_HANDLE names a handle value that a parent
// made inheritable, it also says whether that handle reached it.
//
// With NIMBRA_TEST_INSTALLER_SELF set, it reads its own file and tries to
// open it for writing, and prints
//   installer: own file [SIZE bytes, crc32 HEX, write refused CODE]
// ("write opened" when nothing stopped it), so tests see which bytes ran and
// that nobody could change them meanwhile. With NIMBRA_TEST_INSTALLER_WAIT
// set, it prints "installer: waiting" and waits for a line on standard
// input before it exits.
#include <cstdint>
#include <string>

namespace {
// For the own-file report of both builds: a CRC-32 as zlib computes it, so
// tests can compare it cheaply.
std::uint32_t crc32(std::uint32_t crc, const char* bytes, std::size_t n) {
  static std::uint32_t table[256];
  if (!table[1])
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string hex32(std::uint32_t v) {
  std::string hex(8, '0');
  for (int i = 0; i < 8; ++i) hex[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  return hex;
}
}  // namespace

#ifdef _WIN32
#include <windows.h>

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

std::string own_file_report() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return "no path";
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  HANDLE in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return "unreadable " + std::to_string(GetLastError());
  static char buf[1 << 16];
  DWORD got;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    crc = crc32(crc, buf, got);
    size += got;
  }
  CloseHandle(in);
  std::string report = std::to_string(size) + " bytes, crc32 " + hex32(crc) + ", write ";
  HANDLE out = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return report + "refused " + std::to_string(GetLastError());
  CloseHandle(out);
  return report + "opened";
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
  if (GetEnvironmentVariableW(L"NIMBRA_TEST_INSTALLER_SELF", extra, 32))
    put("installer: own file [" + own_file_report() + "]\n");
  if (GetEnvironmentVariableW(L"NIMBRA_TEST_INSTALLER_WAIT", extra, 32)) {
    put("installer: waiting\n");
    char c;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    }
  }
  wchar_t code[32];
  DWORD n = GetEnvironmentVariableW(L"NIMBRA_TEST_INSTALLER_EXIT", code, 32);
  ExitProcess(n ? static_cast<UINT>(std::stoull(code)) : 0);
}
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
std::string own_file_report() {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  int in = ::open("/proc/self/exe", O_RDONLY);
  if (in < 0) return "unreadable " + std::to_string(errno);
  static char buf[1 << 16];
  ssize_t got;
  while ((got = ::read(in, buf, sizeof buf)) > 0) {
    crc = crc32(crc, buf, static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  ::close(in);
  std::string report = std::to_string(size) + " bytes, crc32 " + hex32(crc) + ", write ";
  int out = ::open("/proc/self/exe", O_WRONLY);
  if (out < 0) return report + "refused " + std::to_string(errno);
  ::close(out);
  return report + "opened";
}
}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
  char cwd[4096];
  std::printf("installer: command line [%s]\ninstaller: folder [%s]\n", line.c_str(),
              getcwd(cwd, sizeof cwd) ? cwd : "?");
  if (std::getenv("NIMBRA_TEST_INSTALLER_SELF")) std::printf("installer: own file [%s]\n", own_file_report().c_str());
  if (std::getenv("NIMBRA_TEST_INSTALLER_WAIT")) {
    std::printf("installer: waiting\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  std::fflush(stdout);
  const char* code = std::getenv("NIMBRA_TEST_INSTALLER_EXIT");
  return code ? static_cast<int>(std::strtoull(code, nullptr, 10)) : 0;
}
#endif
