#include "text/json_string.hpp"

#include <gtest/gtest.h>

namespace nimbra::text {
namespace {

// channel.json's bytes are fixed, and this is the rule that writes them.
// The last column is where a writer this one replaced wrote otherwise:
// record.cpp's token excerpts ("json") and nimbra-stamp's codes ("stamp").
TEST(JsonString, OneRuleForEveryWriter) {
  struct Case {
    std::string in, out;
    const char* before;
  } cases[] = {
      {"demo", "\"demo\"", ""},
      {"", "\"\"", ""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", ""},
      {"a/b", "\"a/b\"", ""},
      {"\t\n\r", "\"\\t\\n\\r\"", "stamp: \\u0009 \\u000a \\u000d"},
      {"\b\f", "\"\\b\\f\"", "json and stamp: \\u0008 \\u000c"},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\"", ""},
      {"a\x7f", "\"a\x7f\"", "json and stamp: \\u007f"},
      {"\xc2\x85", "\"\xc2\x85\"", ""},  // C1 controls are text to JSON
      {"渠道é", "\"渠道é\"", ""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", ""},
      // Invalid UTF-8: U+FFFD for each maximal invalid subpart.
      {"ab\xff", "\"ab\xef\xbf\xbd\"", "json: the byte as it was"},
      {"\xe6\xb8", "\"\xef\xbf\xbd\"", "json: the bytes as they were"},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "json: the bytes as they were"},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "json: the bytes as they were"},
      {"\xff\n", "\"\xef\xbf\xbd\\n\"", "json: the byte, stamp: \\u000a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out) << c.before;
    std::string appended = "x";
    append_json_string(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out);
  }
}

}  // namespace
}  // namespace nimbra::text
