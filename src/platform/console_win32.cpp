#include <windows.h>

#include "platform/console_backend.hpp"
#include "text/utf.hpp"

namespace nimbra::platform::backend {
namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool is_console(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

// What a stream is, looked up once: each console query is a request to the
// console (under Wine a round trip to the server), and a progress line
// should cost one write, not four requests.
struct Target {
  bool known = false;
  HANDLE handle = nullptr;
  bool wide = false;  // a console whose output code page is not UTF-8
};
Target targets[2];

const Target& target(Stream stream) {
  Target& t = targets[stream == Stream::out ? 0 : 1];
  if (!t.known) {
    t.handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    t.wide = usable(t.handle) && is_console(t.handle) && GetConsoleOutputCP() != CP_UTF8;
    t.known = true;
  }
  return t;
}

}  // namespace

void refresh() {
  for (Target& t : targets) t.known = false;
}

// A write into a closed pipe already just fails here.
void prepare() {}

void write(Stream stream, std::string_view utf8) {
  const Target& t = target(stream);
  HANDLE h = t.handle;
  if (!usable(h)) return;
  if (t.wide) {
    // The console would read our bytes in its own code page; hand it UTF-16.
    std::u16string wide = utf::to_utf16(utf8);
    std::u16string_view rest = wide;
    while (!rest.empty()) {
      DWORD chunk = static_cast<DWORD>(utf::utf16_piece_length(rest, 8192));
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(utf8.size() > (1u << 30) ? (1u << 30) : utf8.size());
    if (!WriteFile(h, utf8.data(), chunk, &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

void discard_input_line() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(h)) return;
  if (is_console(h)) {
    wchar_t buf[256];
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(h, buf, 256, &got, nullptr) || got == 0) return;
      for (DWORD i = 0; i < got; ++i)
        if (buf[i] == L'\n') return;
    }
  }
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr) || got == 0) return;
    if (c == '\n') return;
  }
}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace nimbra::platform::backend
