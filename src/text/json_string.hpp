#pragma once
// The one JSON string writer: channel.json's values, the token excerpts of
// JSON error messages and nimbra-stamp's quoted codes.
#include <string>
#include <string_view>

namespace nimbra::text {

// Appends the text as a JSON string, quotes included: '"' and '\' escaped,
// BS, HT, LF, FF and CR as \b \t \n \f \r, other C0 controls as \u00XX
// (lower-case hex); DEL and every other character as it is (JSON needs no
// more). Invalid UTF-8 is written as U+FFFD, one per maximal invalid
// subpart, so the result is always valid JSON text.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace nimbra::text
