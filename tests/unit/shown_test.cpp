#include "text/shown.hpp"

#include <gtest/gtest.h>

namespace nimbra::text {
namespace {

TEST(Shown, WhatATerminalWouldObeyIsMadeVisible) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, 渠道 ω", "plain text, 渠道 ω"},
      {"C:\\Users\\ann\\x.exe", "C:\\Users\\ann\\x.exe"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"\x1b[2J", "\\x1b[2J"},
      {"title\x1b]0;pwned\x07", "title\\x1b]0;pwned\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is text
      {"exe.\xe2\x80\xaetxt", "exe.\\u202etxt"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u200e\\u200f\\u202a\\u2066\\u2069"},
      {"\xe2\x80\x8d", "\xe2\x80\x8d"},  // a joiner is no direction control
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe6\xb8", "cut \\xe6\\xb8"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"", ""},
  };
  // The rows have no names, so each case is labelled by its input.
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nimbra::text
