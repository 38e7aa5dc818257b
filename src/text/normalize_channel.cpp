/*
 * Decodes the channel to code points, trims Unicode White_Space at both ends, and then lower-cases
 * one code point at a time before re-encoding to UTF-8. ASCII is shifted directly, capital sigma
 * is decided by context through is_final_sigma, and every other code point is looked up in the
 * sorted lower_map table. The cased and case_ignorable range tables are used only by the sigma
 * test.
 */
#include "text/normalize_channel.hpp"

#include <algorithm>

#include "text/case_tables.hpp"
#include "text/utf.hpp"

namespace nimbra::text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Finds the first range whose start lies above c, then checks c against the end of the range
// before it. This depends on the table being sorted and disjoint; an empty table or a c below the
// first range gives false.
bool in(const tables::Range* ranges, std::size_t n, char32_t c) {
  auto it = std::upper_bound(ranges, ranges + n, c, [](char32_t v, const tables::Range& r) { return v < r.first; });
  return it != ranges && c <= (it - 1)->last;
}

bool cased(char32_t c) { return in(tables::cased, tables::cased_size, c); }
bool ignorable(char32_t c) { return in(tables::case_ignorable, tables::case_ignorable_size, c); }

// Final_Sigma: a cased letter (past any case-ignorables) before, and no cased
// letter (past any case-ignorables) after.
bool is_final_sigma(const std::u32string& s, std::size_t at) {
  std::size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    char32_t c = s[--i];
    if (ignorable(c)) continue;
    cased_before = cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = at + 1; j < s.size(); ++j) {
    if (ignorable(s[j])) continue;
    return !cased(s[j]);
  }
  return true;
}

}  // namespace

std::string normalize_channel(std::string_view text) {
  std::u32string s = utf::decode_lossy(text);
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  s = s.substr(b, e - b);

  std::u32string lower;
  lower.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c < 0x80) {
      lower += (c >= 'A' && c <= 'Z') ? c + 32 : c;
      continue;
    }
    // Capital sigma has two lower forms. In "ΟΔΟΣ" a cased letter comes before it and none after,
    // so it becomes U+03C2; a lone "Σ" has nothing cased before it and becomes U+03C3.
    if (c == 0x03A3) {
      lower += is_final_sigma(s, i) ? char32_t{0x03C2} : char32_t{0x03C3};
      continue;
    }
    const auto* end = tables::lower_map + tables::lower_map_size;
    const auto* it = std::lower_bound(tables::lower_map, end, c,
                                      [](const tables::LowerEntry& e, char32_t v) { return e.cp < v; });
    if (it != end && it->cp == c) {
      // Zero slots are unused, so a one-to-many mapping appends two or three code points.
      for (char32_t t : it->to)
        if (t) lower += t;
    } else {
      lower += c;
    }
  }
  return utf::encode(lower);
}

}  // namespace nimbra::text
