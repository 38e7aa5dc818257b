/*
 * Out-of-line ASCII helpers: lower-casing a whole string one byte at a time, and "%XX" escapes
 * taken from hex_upper.
 */
#include "text/ascii.hpp"

namespace nimbra::text {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += hex_upper[byte >> 4];
  out += hex_upper[byte & 0xF];
}

}  // namespace nimbra::text
