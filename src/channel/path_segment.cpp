#include "channel/path_segment.hpp"

namespace nimbra::channel {

// A channel from the environment is outside input: it must not reach beyond
// its own path segment. Unreserved characters stay as they are, so plain
// codes give the plain address; a segment of only dots is encoded whole so
// that it cannot act as "." or "..".
std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2;
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace nimbra::channel
