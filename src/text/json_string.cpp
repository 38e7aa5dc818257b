#include "text/json_string.hpp"

#include "text/ascii.hpp"
#include "text/utf.hpp"

namespace nimbra::text {

void append_json_string(std::string& out, std::string_view text) {
  // Valid text is copied byte for byte; only a bad sequence needs the
  // decoding that puts U+FFFD in its place.
  std::string repaired;
  if (!utf::is_valid(text)) {
    repaired = utf::encode(utf::decode_lossy(text));
    text = repaired;
  }
  out += '"';
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += hex_lower[static_cast<unsigned char>(ch) >> 4];
          out += hex_lower[ch & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace nimbra::text
