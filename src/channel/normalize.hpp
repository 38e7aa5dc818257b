#pragma once
#include <string>
#include <string_view>

namespace nimbra::channel {

// Trims Unicode White_Space at both ends, then applies the full Unicode
// lower-case mapping (one-to-many mappings and the final-sigma rule
// included). Invalid UTF-8 is read with U+FFFD in place of bad sequences.
std::string normalize_channel(std::string_view text);

}  // namespace nimbra::channel
