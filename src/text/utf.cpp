/*
 * Converts among UTF-8, code points and UTF-16. next is the single UTF-8 decoder. It narrows the
 * range allowed for the second byte according to the lead byte, so overlong forms, surrogates and
 * values past U+10FFFF fail at the first bad byte. That gives decode_lossy one U+FFFD per maximal
 * invalid subpart and gives is_valid its false. Output to UTF-16 goes through decode_lossy; input
 * from UTF-16 goes through convert16, in a strict or a lossy form.
 */
#include "text/utf.hpp"

namespace nimbra::utf {
namespace {

// Decodes one code point at `i`; returns nullopt and advances past the
// maximal invalid subpart on a bad sequence.
std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    // After E0 only A0..BF may follow, because anything lower is overlong; after ED only 80..9F,
    // because anything higher is a surrogate. F0 and F4 likewise keep four-byte forms within
    // U+10000..U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // The bad byte is not consumed. For "E0 80", i moves past E0 only; 80 is then its own invalid
    // subpart, so decode_lossy yields two U+FFFD.
    if (j >= s.size() || b(j) < lo || b(j) > hi) {
      i = j;
      return std::nullopt;
    }
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b(j) & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) out.push_back(next(bytes, i).value_or(U'\uFFFD'));
  return out;
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();)
    if (!next(bytes, i)) return false;
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (char32_t cp : decode_lossy(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

namespace {
template <bool Lossy>
std::optional<std::string> convert16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Strict mode fails on a lone surrogate, while lossy mode replaces it. That is why the
      // dereference in from_utf16_lossy always finds a value.
      if (!Lossy) return std::nullopt;
      c = 0xFFFD;
    }
    append(out, c);
  }
  return out;
}
}  // namespace

std::optional<std::string> from_utf16(std::u16string_view utf16) { return convert16<false>(utf16); }
std::string from_utf16_lossy(std::u16string_view utf16) { return *convert16<true>(utf16); }

std::size_t utf16_piece_length(std::u16string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // With limit 4 and a high surrogate at index 3, the result is 3, which leaves the whole pair for
  // the next write. A limit of 1 keeps 1, so the result is never 0.
  if (limit > 1 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF) return limit - 1;
  return limit;
}

}  // namespace nimbra::utf
