/*
 * Checks the UTF-8 and UTF-16 helpers: lossy decoding that puts U+FFFD in place of bad input, and
 * round trips between UTF-8 and UTF-16 with strict and lossy handling of unpaired surrogates. It
 * also checks how many UTF-16 units a console write may take without splitting a surrogate pair.
 */
#include "text/utf.hpp"

#include <gtest/gtest.h>

namespace nimbra::utf {
namespace {

TEST(Utf, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"abc", U"abc"},
      {"\xE6\xB8\xA0", U"\u6E20"},
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xE6\xB8", U"\uFFFD"},            // truncated 3-byte sequence
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf, Utf16RoundTripAndUnpairedSurrogates) {
  std::string text = "渠道 \U0001F600 x";
  EXPECT_EQ(from_utf16(to_utf16(text)), text);
  std::u16string lone = u"a";
  lone += char16_t{0xD800};
  EXPECT_FALSE(from_utf16(lone).has_value());
  EXPECT_EQ(from_utf16_lossy(lone), "a\xEF\xBF\xBD");
}

// utf16_piece_length never ends a piece between a high and a low surrogate; it steps back one unit
// instead. A limit of one still takes one unit, and a lone high surrogate at the end of the text
// counts as complete.
TEST(Utf, ConsolePiecesDoNotSplitSurrogatePairs) {
  const std::u16string smile = u"\U0001F600";  // D83D DE00
  const std::u16string lone_high(1, char16_t{0xD83D});
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t limit;
    std::size_t length;
  } cases[] = {
      {"short text whole", u"ab", 4, 2},
      {"long text cut at the limit", u"abcdef", 4, 4},
      {"pair inside the limit", u"ab" + smile + u"c", 4, 4},
      {"pair across the limit", u"abc" + smile, 4, 3},
      {"pair at the very end fits", u"ab" + smile, 4, 4},
      {"unpaired high surrogate ending the text", u"abc" + lone_high, 4, 4},
      {"low surrogate at the cut", u"a" + smile + u"bc", 3, 3},
      {"pairs only, odd limit", smile + smile + smile, 5, 4},
      {"a limit of one still moves on", smile, 1, 1},
      {"console writes", std::u16string(8191, u'a') + smile, 8192, 8191},
      {"console writes, pair just inside", std::u16string(8190, u'a') + smile + u"b", 8192, 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_piece_length(c.text, c.limit), c.length) << c.name;
}

}  // namespace
}  // namespace nimbra::utf
