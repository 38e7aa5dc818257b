/*
 * Windows helpers: views wide strings as char16_t, since wchar_t is 16-bit here, and turns
 * GetLastError into I/O error text.
 */
#include "platform/os_win32.hpp"

#include "platform/error_text.hpp"

namespace nimbra::platform::win32 {

std::u16string_view as_u16(const std::wstring& wide) {
  return {reinterpret_cast<const char16_t*>(wide.data()), wide.size()};
}

std::string last_error() { return io_error_text(GetLastError()); }

}  // namespace nimbra::platform::win32
