#include "text/path_segment.hpp"

#include "text/ascii.hpp"

namespace nimbra::text {

// A channel from the environment is outside input: it must not reach beyond
// its own path segment. Unreserved characters stay as they are, so plain
// codes give the plain address; a segment of only dots is encoded whole so
// that it cannot act as "." or "..".
std::string path_segment(std::string_view text) {
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2;
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(ch) && !(ch == '.' && only_dots))
      out += ch;
    else
      append_percent_escape(out, c);
  }
  return out;
}

}  // namespace nimbra::text
