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

// The length of the next piece of `text` for a write of at most `limit`
// units: shorter by one when the piece would end on a high surrogate with
// more text after it, so that no write splits a surrogate pair (a console
// would show two replacement characters). Never 0 for non-empty text and a
// limit of at least 1.
std::size_t utf16_piece_length(std::u16string_view text, std::size_t limit);

}  // namespace nimbra::utf
