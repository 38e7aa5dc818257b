/*
 * Checks normalize_channel against a table: leading and trailing Unicode white space is trimmed,
 * inner white space is kept, and the rest is lower-cased by full Unicode rules. Those rules
 * include one-to-many mappings, letters outside the BMP and a Greek sigma chosen by its context.
 */
#include "text/normalize_channel.hpp"

#include <gtest/gtest.h>

namespace nimbra::text {
namespace {

// NUL and zero width space count as content, not padding, so trimming stops at them; invalid UTF-8
// comes back as U+FFFD, as the last row expects.
TEST(NormalizeChannel, TrimsWhiteSpaceAndLowerCases) {
  struct Case {
    // Only streamed into the failure message, so a failing row reports itself by name; it plays no
    // part in the check.
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"stamp padding", "abc             ", "abc"},
      {"mixed case in padding", "  AbC           ", "abc"},
      {"tabs and line ends", "\t\r\n Partner7 \x0B\x0C", "partner7"},
      {"NUL is not white space", std::string("abc\0\0", 5), std::string("abc\0\0", 5)},
      {"inner space kept", " a B ", "a b"},
      {"NBSP, ideographic space, NEL", "\xC2\xA0X\xE3\x80\x80\xC2\x85", "x"},
      {"en quad to hair space, line/para sep", "\xE2\x80\x80Y\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "y"},
      {"narrow nbsp, math space, ogham", "\xE2\x80\xAF\xE2\x81\x9FZ\xE1\x9A\x80", "z"},
      {"zero width space is not white space", "\xE2\x80\x8B" "A", "\xE2\x80\x8B" "a"},
      {"only white space", " \t\xE3\x80\x80 ", ""},
      {"sixteen letters", "ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},
      {"dotted capital I becomes two code points", "\xC4\xB0", "i\xCC\x87"},
      {"Cyrillic and Greek", "\xD0\x9C\xD0\x98\xD0\xA0 \xCE\x91\xCE\x92", "\xD0\xBC\xD0\xB8\xD1\x80 \xCE\xB1\xCE\xB2"},
      {"full width letters", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
      {"Deseret (outside the BMP)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"final sigma at word end", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"sigma inside a word", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"lone sigma is not final", "\xCE\xA3", "\xCF\x83"},
      {"final sigma before a space", "\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},
      {"final sigma past a case-ignorable", "\xCE\x91\xCE\xA3'", "\xCE\xB1\xCF\x82'"},
      {"not final when a letter follows an ignorable", "\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"invalid UTF-8 read as replacement", "A\xFF", "a\xEF\xBF\xBD"},
  };
  // The sigma rows show that the form depends on the neighbouring letters: Σ at a word's end, even
  // past an apostrophe, becomes ς, while a lone Σ, or one with a letter after the apostrophe,
  // becomes σ.
  for (const auto& c : cases) EXPECT_EQ(normalize_channel(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace nimbra::text
