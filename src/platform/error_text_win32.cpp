/*
 * Builds the I/O error text from the system message table with FormatMessageW.
 */
#include <cwctype>

#include "platform/error_text.hpp"
#include "platform/os_win32.hpp"
#include "text/utf.hpp"

namespace nimbra::platform {

std::string io_error_text(std::uint32_t code) {
  wchar_t* buf = nullptr;
  // The inserts are left in the message for fill_file_insert to fill.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
  // The system allocated the buffer, so it is released with LocalFree.
  if (buf) LocalFree(buf);
  while (!msg.empty() && std::iswspace(msg.back())) msg.pop_back();
  std::string text = utf::from_utf16_lossy(win32::as_u16(msg));
  // A code with no message, or one that converts to nothing, still gets text before its number.
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace nimbra::platform
