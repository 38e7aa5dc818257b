#pragma once
// The channel as the program uses it. Here, below the network, so that the
// vendor's stamping tool applies the program's own rule without linking it.
#include <string>
#include <string_view>

namespace nimbra::text {

// Trims Unicode White_Space at both ends, then applies the full Unicode
// lower-case mapping (one-to-many mappings and the final-sigma rule
// included). Invalid UTF-8 is read with U+FFFD in place of bad sequences.
std::string normalize_channel(std::string_view text);

}  // namespace nimbra::text
