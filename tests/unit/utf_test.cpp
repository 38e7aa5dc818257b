#include "platform/utf.hpp"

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

}  // namespace
}  // namespace nimbra::utf
