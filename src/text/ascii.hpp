#pragma once
// ASCII character classes, case and hex digits, and percent escapes: the small
// text rules that protocols and file names use, the same for every user.
// Pure functions, no locale, no OS.
#include <string>
#include <string_view>

namespace nimbra::text {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower(std::string_view s);

// Equal when lower-cased in ASCII; other bytes must match exactly.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// The value of a hex digit (either case), or -1.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char hex_upper[] = "0123456789ABCDEF";
inline constexpr char hex_lower[] = "0123456789abcdef";

// "%XX" (upper-case hex) for a byte.
void append_percent_escape(std::string& out, unsigned char byte);

// Whether s[at] starts a well-formed escape "%XX".
constexpr bool is_percent_escape(std::string_view s, std::size_t at) {
  return at + 2 < s.size() && s[at] == '%' && hex_value(s[at + 1]) >= 0 && hex_value(s[at + 2]) >= 0;
}

// Sets for trim: HTTP's optional whitespace around a field value or a list
// item, and that with the line endings of a text pasted or read from a file.
inline constexpr std::string_view http_whitespace = " \t";
inline constexpr std::string_view line_whitespace = " \t\r\n";

// `s` without the leading and trailing bytes found in `chars`; each caller
// names the set its rule allows.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// RFC 3986's unreserved characters: letters, digits, "-", ".", "_", "~".
constexpr bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace nimbra::text
