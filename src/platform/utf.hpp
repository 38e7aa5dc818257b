#pragma once
// UTF-8 / UTF-16 / code point conversions. Pure functions, no OS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::utf {

// Decodes UTF-8; invalid sequences become U+FFFD (one per maximal invalid
// subpart).
std::u32string decode_lossy(std::string_view bytes);
bool is_valid(std::string_view bytes);
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

std::u16string to_utf16(std::string_view utf8);
// nullopt when the UTF-16 holds an unpaired surrogate.
std::optional<std::string> from_utf16(std::u16string_view utf16);
std::string from_utf16_lossy(std::u16string_view utf16);

}  // namespace nimbra::utf
