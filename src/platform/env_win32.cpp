/*
 * Reads environment variables through the wide Windows API. env_text converts the UTF-16 value
 * from env_native to UTF-8.
 */
#include "platform/env.hpp"

#include "platform/os_win32.hpp"
#include "text/utf.hpp"

namespace nimbra::platform {
namespace {

// Each char is widened to one wchar_t with no code-page conversion.
std::wstring widen(const char* ascii) {
  std::wstring w;
  while (*ascii) w += static_cast<wchar_t>(*ascii++);
  return w;
}

}  // namespace

std::optional<std::filesystem::path::string_type> env_native(const char* name) {
  std::wstring wname = widen(name);
  // The error is cleared first, so that a return of 0 can tell an unset variable from one that is
  // set and empty.
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();  // set and empty
  }
  std::wstring value(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // On success, got counts the characters without the terminator. If the value grew between the
  // two calls, got is not below need, and the string is cut to need - 1.
  value.resize(got < need ? got : need - 1);
  return value;
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_native(name);
  if (!v) return std::nullopt;
  return utf::from_utf16(win32::as_u16(*v));
}

}  // namespace nimbra::platform
