#pragma once
// What the Windows files of this folder share; included by them alone.
#include <windows.h>

#include <string>
#include <string_view>

namespace nimbra::platform::win32 {

// A wide string as the UTF-16 that text/utf.hpp reads.
std::u16string_view as_u16(const std::wstring& wide);

// The I/O error text of GetLastError(), read before anything else can
// change it.
std::string last_error();

}  // namespace nimbra::platform::win32
