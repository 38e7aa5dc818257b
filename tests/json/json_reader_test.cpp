#include "json/record.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "channel/channel_info.hpp"
#include "installer/latest_json.hpp"
#include "json/chunked_body.hpp"

namespace nimbra::http {
namespace {

using json::read_json;

template <class T>
using Outcome = std::expected<T, std::string>;

std::unexpected<std::string> Err(std::string reason) { return std::unexpected(std::move(reason)); }

// Every document is read whole and split at every byte and in between; the
// outcome, positions in messages included, must not depend on the split.
constexpr std::size_t kPieces[] = {std::numeric_limits<std::size_t>::max(), 1, 2, 3, 7};

std::string show(const std::optional<std::string>& s) { return s ? '"' + *s + '"' : "absent"; }
std::string show(const ChannelInfo& c) {
  return "{channel " + show(c.channel) + ", name " + show(c.name) + ", logo_url " +
         show(c.logo_url) + ", favicon_url " + show(c.favicon_url) + "}";
}
std::string show(const LatestJson& l) {
  std::string out = "{version " + show(l.version) + ", platforms ";
  if (!l.platforms) return out + "absent}";
  for (const auto& [key, value] : *l.platforms) {
    out += "[" + key + "]=" + boost::json::serialize(value) + " ";
  }
  return out + "}";
}
template <class T>
std::string show(const Outcome<T>& o) {
  return o ? show(*o) : "failure: " + o.error();
}
std::string excerpt(const std::string& doc) {
  return doc.size() <= 120 ? doc : doc.substr(0, 120) + "... (" + std::to_string(doc.size()) + " bytes)";
}

template <class T>
void expect_outcome(const std::string& doc, const Outcome<T>& want) {
  for (std::size_t piece : kPieces) {
    test::ChunkedBody body(doc, piece);
    Outcome<T> got = read_json<T>(body);
    EXPECT_TRUE(got == want) << "document: " << excerpt(doc) << "\npiece size: " << piece
                             << "\n got: " << show(got) << "\nwant: " << show(want);
    // A record is only returned once the body has been read to its end.
    if (got) {
      EXPECT_TRUE(body.ended()) << excerpt(doc);
    }
  }
}

struct ChannelCase {
  std::string doc;
  Outcome<ChannelInfo> want;
};

TEST(JsonChannelInfo, ReadsDocumentsItAccepts) {
  const ChannelCase cases[] = {
      {R"({"channel":"abc","name":"Nimbra","logoUrl":"https://cdn.example/l.png","faviconUrl":"https://cdn.example/f.ico"})",
       ChannelInfo{"abc", "Nimbra", "https://cdn.example/l.png", "https://cdn.example/f.ico"}},
      {"{}", ChannelInfo{}},
      {R"({"channel":null,"name":null,"logoUrl":null,"faviconUrl":null})", ChannelInfo{}},
      {R"({"name":""})", ChannelInfo{{}, "", {}, {}}},
      // Taken exactly as received: no trimming, no case change.
      {R"({"channel":" ABC ","name":"品牌 名"})", ChannelInfo{" ABC ", "品牌 名", {}, {}}},
      // Escapes are resolved in values and keys alike.
      {R"({"n\u0061me":"a\"b\\c\/\u00e9\ud83d\ude00\n\t"})",
       ChannelInfo{{}, "a\"b\\c/\u00e9\U0001F600\n\t", {}, {}}},
      // Unknown keys are skipped with their values, whatever they hold; the
      // record's key names inside them mean nothing, even repeated.
      {R"({"Channel":"x","NAME":1,"extra":{"name":5,"a":[1,{"name":[]}],"name":true},"n":-1.5e300,"b":false,"z":null,"logoUrl":"l"})",
       ChannelInfo{{}, {}, "l", {}}},
      {R"({"channelX":1,"logoUrlx":2,"näme":"x","name\u0000":"y"})", ChannelInfo{}},
      {"{\"" + std::string(300, 'k') + "\":\"v\",\"name\":\"n\"}", ChannelInfo{{}, "n", {}, {}}},
      {" \t\r\n{ \"name\" : \"x\" ,\n \"channel\"\t:\r\"c\" } \r\n\t ", ChannelInfo{"c", "x", {}, {}}},
      // The array form takes the fields in order.
      {R"(["abc","N",null,"f"])", ChannelInfo{"abc", "N", {}, "f"}},
      {" [ null , null , null , null ] \n", ChannelInfo{}},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
}

TEST(JsonChannelInfo, RefusesDocumentsWithPositions) {
  const ChannelCase cases[] = {
      // A repeated key fails at the key itself, before its value is read,
      // also when the first value was null or the key was escaped.
      {R"({"name":"a","name":"a"})", Err("Failed to read JSON: duplicate field `name` at line 1 column 18")},
      {R"({"name":null,"name":"x"})", Err("Failed to read JSON: duplicate field `name` at line 1 column 19")},
      {R"({"channel":"a","channel":)", Err("Failed to read JSON: duplicate field `channel` at line 1 column 24")},
      {R"({"faviconUrl":null,"faviconUrl":}x)",
       Err("Failed to read JSON: duplicate field `faviconUrl` at line 1 column 31")},
      {R"({"name":"a","n\u0061me":"b"})", Err("Failed to read JSON: duplicate field `name` at line 1 column 23")},

      // The array form: wrong element types, too few, too many.
      {R"(["a",5,"c","d"])", Err("Failed to read JSON: invalid type: integer `5`, expected a string at line 1 column 6")},
      {R"(["a","b",{},"d"])", Err("Failed to read JSON: invalid type: object, expected a string at line 1 column 10")},
      {R"(["a","b","c"])", Err("Failed to read JSON: invalid length 3, expected struct ChannelInfo with 4 elements at line 1 column 13")},
      {"[]", Err("Failed to read JSON: invalid length 0, expected struct ChannelInfo with 4 elements at line 1 column 2")},
      {R"(["a","b","c","d","e"])", Err("Failed to read JSON: trailing characters at line 1 column 20")},
      {R"(["a","b","c","d",[1]])", Err("Failed to read JSON: trailing characters at line 1 column 18")},
      {R"([null,null,null,null,7])", Err("Failed to read JSON: trailing characters at line 1 column 22")},

      // Neither object nor array.
      {"5", Err("Failed to read JSON: invalid type: integer `5`, expected struct ChannelInfo at line 1 column 1")},
      {"  42  ", Err("Failed to read JSON: invalid type: integer `42`, expected struct ChannelInfo at line 1 column 4")},
      {"-0.5e-3", Err("Failed to read JSON: invalid type: floating point `-0.5e-3`, expected struct ChannelInfo at line 1 column 7")},
      {R"("abc")", Err("Failed to read JSON: invalid type: string \"abc\", expected struct ChannelInfo at line 1 column 5")},
      {"null", Err("Failed to read JSON: invalid type: null, expected struct ChannelInfo at line 1 column 4")},
      {"\ntrue", Err("Failed to read JSON: invalid type: boolean `true`, expected struct ChannelInfo at line 2 column 4")},

      // Only space, tab, line feed and carriage return may follow the value.
      {"{} x", Err("Failed to read JSON: trailing characters at line 1 column 4")},
      {"{}{}", Err("Failed to read JSON: trailing characters at line 1 column 3")},
      {"{}\n\n  x", Err("Failed to read JSON: trailing characters at line 3 column 3")},
      {"{} \f", Err("Failed to read JSON: trailing characters at line 1 column 4")},
      {"{}\xC2\xA0", Err("Failed to read JSON: trailing characters at line 1 column 3")},
      {std::string("{}\0", 3), Err("Failed to read JSON: trailing characters at line 1 column 3")},
      {R"(["a","b","c","d"],)", Err("Failed to read JSON: trailing characters at line 1 column 18")},

      // Bodies that end early.
      {"", Err("Failed to read JSON: unexpected end of input at line 1 column 1")},
      {"  \n ", Err("Failed to read JSON: unexpected end of input at line 2 column 2")},
      {R"({"name":"ab)", Err("Failed to read JSON: unexpected end of input at line 1 column 12")},
      {R"({"name":)", Err("Failed to read JSON: unexpected end of input at line 1 column 9")},
      {"[", Err("Failed to read JSON: unexpected end of input at line 1 column 2")},

      // Not JSON.
      {"\xEF\xBB\xBF{}", Err("Failed to read JSON: syntax error at line 1 column 1")},
      {R"({"name":'x'})", Err("Failed to read JSON: syntax error at line 1 column 9")},
      {R"({"name":"a",})", Err("Failed to read JSON: syntax error at line 1 column 13")},
      {"{/**/}", Err("Failed to read JSON: syntax error at line 1 column 2")},
      {R"({"name":tru})", Err("Failed to read JSON: syntax error at line 1 column 12")},
      {R"({"name":NaN})", Err("Failed to read JSON: syntax error at line 1 column 9")},
      {R"({"name":"a\qb"})", Err("Failed to read JSON: syntax error at line 1 column 12")},
      {"{\"name\":\"a\tb\"}", Err("Failed to read JSON: syntax error at line 1 column 11")},
      {"{\"name\":\"\xFF\"}", Err("Failed to read JSON: syntax error at line 1 column 10")},
      {"{\"name\":\"\xE6\xB8\"}", Err("Failed to read JSON: syntax error at line 1 column 12")},
      {R"({"name":"\u12G4"})", Err("Failed to read JSON: invalid \\u escape at line 1 column 14")},
      // Unpaired surrogates.
      {R"({"name":"\ud800"})", Err("Failed to read JSON: syntax error at line 1 column 16")},
      {R"({"name":"\ud800\u0041"})", Err("Failed to read JSON: invalid \\u escape at line 1 column 21")},
      {R"({"name":"\udc00"})", Err("Failed to read JSON: invalid \\u escape at line 1 column 15")},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
}

TEST(JsonChannelInfo, EveryFieldTakesOnlyStringOrNull) {
  struct Value {
    std::string json;
    std::string shown;
    std::size_t at;  // 1-based offset of the reported byte within the value
  };
  const Value values[] = {
      {"5", "integer `5`", 1},
      {"-1.5e3", "floating point `-1.5e3`", 6},
      {"18446744073709551615", "integer `18446744073709551615`", 20},
      {"true", "boolean `true`", 4},
      {"false", "boolean `false`", 5},
      {"[\"a\"]", "array", 1},
      {"{}", "object", 1},
  };
  for (std::string key : {"channel", "name", "logoUrl", "faviconUrl"}) {
    for (const auto& v : values) {
      // {"KEY": puts the value's first byte at column key.size() + 5.
      std::string doc = "{\"" + key + "\":" + v.json + "}";
      expect_outcome<ChannelInfo>(
          doc, Err("Failed to read JSON: invalid type: " + v.shown + ", expected a string at line 1 column " +
                   std::to_string(key.size() + 4 + v.at)));
    }
  }
}

TEST(JsonReader, NestingLimitIs128Levels) {
  auto nested = [](std::string head, std::size_t levels, std::string tail) {
    return head + std::string(levels, '[') + std::string(levels, ']') + tail;
  };
  // The record's own object or array is the first level.
  expect_outcome<ChannelInfo>(nested("{\"x\":", 127, "}"), ChannelInfo{});
  expect_outcome<ChannelInfo>(nested("{\"x\":", 128, "}"),
                              Err("Failed to read JSON: nesting deeper than 128 levels at line 1 column 133"));
  // A platform entry counts from inside the record and the platforms object.
  LatestJson deep;
  deep.platforms.emplace();
  boost::json::parse_options deep_enough;
  deep_enough.max_depth = 200;
  deep.platforms->emplace("k", boost::json::parse(nested("", 126, ""), {}, deep_enough));
  expect_outcome<LatestJson>(nested("{\"platforms\":{\"k\":", 126, "}}"), deep);
  expect_outcome<LatestJson>(nested("{\"platforms\":{\"k\":", 127, "}}"),
                             Err("Failed to read JSON: nesting deeper than 128 levels at line 1 column 145"));
}

TEST(JsonReader, PositionsHoldAcrossLargeBodies) {
  // Far larger than one read of the body: the failure lies many reads in.
  std::string pad(70000, 'x');
  expect_outcome<ChannelInfo>("{\"pad\":\"" + pad + "\",\n\"name\":5}",
                              Err("Failed to read JSON: invalid type: integer `5`, expected a string at line 2 column 8"));
  expect_outcome<ChannelInfo>("{\"name\":\"" + pad + "\"}" + std::string(40000, ' ') + "\n\tz",
                              Err("Failed to read JSON: trailing characters at line 2 column 2"));
  expect_outcome<ChannelInfo>("{\"name\":\"" + pad + "\"}" + std::string(40000, '\n'),
                              ChannelInfo{{}, pad, {}, {}});
}

TEST(JsonReader, BodyFailuresGiveTheirOwnText) {
  using Kind = IoFailure::Kind;
  struct Case {
    std::string data;
    IoFailure failure;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":)", {Kind::connection_reset, "Connection reset by peer (os error 104)"},
       "Failed to read JSON: Connection reset by peer (os error 104)"},
      {"", {Kind::invalid_data, "corrupt deflate stream"}, "Failed to read JSON: corrupt deflate stream"},
      {R"({"na)", {Kind::unexpected_eof, "response body closed before all bytes were read"},
       "Failed to read JSON: response body closed before all bytes were read"},
      // A complete document still needs the whole body.
      {"{}\n", {Kind::connection_reset, "reset"}, "Failed to read JSON: reset"},
      // A timed-out read is reported in its own words, without the frame.
      {R"({"name":"x")", {Kind::timed_out, "operation timed out"}, "operation timed out"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      test::ChunkedBody body(c.data, piece, c.failure);
      auto got = read_json<ChannelInfo>(body);
      ASSERT_FALSE(got.has_value()) << c.data;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

LatestJson latest(std::optional<std::string> version, std::optional<std::string> platforms_json) {
  LatestJson l;
  l.version = std::move(version);
  if (platforms_json) {
    l.platforms.emplace();
    boost::json::value parsed = boost::json::parse(*platforms_json);
    for (auto& [key, value] : parsed.as_object()) {
      (*l.platforms)[std::string(key)] = value;
    }
  }
  return l;
}

struct LatestCase {
  std::string doc;
  Outcome<LatestJson> want;
};

TEST(JsonLatestJson, ReadsDocumentsItAccepts) {
  const LatestCase cases[] = {
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"https://dl.example/a.exe","signature":"s"},"darwin-aarch64":"d.dmg"}})",
       latest("1.2.3", R"({"windows-x86_64":{"url":"https://dl.example/a.exe","signature":"s"},"darwin-aarch64":"d.dmg"})")},
      {"{}", latest({}, {})},
      {R"({"platforms":null,"version":null})", latest({}, {})},
      {R"({"platforms":{},"version":""})", latest("", "{}")},
      // Entries are kept whole, whatever they hold.
      {R"({"platforms":{"k":[1,-2,18446744073709551615,1.5,true,false,null,"s\n\u00e9",{"a":{"b":[]}},[]],"n":null,"x":7}})",
       latest({}, R"({"k":[1,-2,18446744073709551615,1.5,true,false,null,"s\n\u00e9",{"a":{"b":[]}},[]],"n":null,"x":7})")},
      // A later platform key replaces the earlier one.
      {R"({"platforms":{"k":1,"j":2,"k":{"url":"x"}}})", latest({}, R"({"j":2,"k":{"url":"x"}})")},
      {R"({"platforms":{"k":{"url":1,"url":"x"}}})", latest({}, R"({"k":{"url":"x"}})")},
      // Keys are unescaped.
      {R"({"platforms":{"win\u0064ows":"a","\ud83d\ude00":"b","a\"b":"c"}})",
       latest({}, R"({"windows":"a","\ud83d\ude00":"b","a\"b":"c"})")},
      // Unknown members change nothing, whatever their names inside.
      {R"({"notes":{"platforms":5,"a":[{"version":[]}]},"version":"2","pub_date":"2024","platforms":{}})",
       latest("2", "{}")},
      {R"(["1.0",{"w":"u"}])", latest("1.0", R"({"w":"u"})")},
      {"[null,null]", latest({}, {})},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
}

// A number in an entry is the double nearest to its decimal text, however
// the body was split.
TEST(JsonLatestJson, EntryNumbersAreRoundedToTheNearestDouble) {
  struct Case {
    std::string number;
    boost::json::value want;
  } cases[] = {
      {"12.345678901234565156789012345651616", 12.345678901234566},
      {"30.578644190484796990", 30.578644190484798},
      {"87.10470409631909530897120805440", 87.104704096319097},
      {"[-0.1,1e-400,2.2250738585072014e-308,4.9e-324]", boost::json::array{-0.1, 0.0, 2.2250738585072014e-308, 4.9e-324}},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Zero with a large exponent is zero, not NaN.
      {"[0e400,-0.0e999]", boost::json::array{0.0, -0.0}},
  };
  for (const auto& c : cases) {
    LatestJson want;
    want.platforms.emplace();
    (*want.platforms)["n"] = c.want;
    expect_outcome<LatestJson>(R"({"platforms":{"n":)" + c.number + "}}", want);
  }
}

TEST(JsonLatestJson, PlatformKeysAreOrderedByBytes) {
  test::ChunkedBody body(
      R"({"platforms":{"b":0,"a":0,"B":0,"\u00e9":0,"z":0,"aa":0,"":0,"~":0,"Windows-x86_64":0}})", 5);
  auto got = read_json<LatestJson>(body);
  ASSERT_TRUE(got && got->platforms) << show(got);
  std::vector<std::string> keys;
  for (const auto& entry : *got->platforms) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "Windows-x86_64", "a", "aa", "b", "z", "~", "\u00e9"}));
}

TEST(JsonLatestJson, RefusesDocumentsWithPositions) {
  const std::string long_number = [] {
    std::string s;
    for (int i = 0; i < 15; ++i) s += "1234567890";
    return s;
  }();
  const LatestCase cases[] = {
      {R"({"version":5})", Err("Failed to read JSON: invalid type: integer `5`, expected a string at line 1 column 12")},
      {R"({"version":{}})", Err("Failed to read JSON: invalid type: object, expected a string at line 1 column 12")},
      {R"({"platforms":[]})", Err("Failed to read JSON: invalid type: array, expected a map at line 1 column 14")},
      {R"({"platforms":"x"})", Err("Failed to read JSON: invalid type: string \"x\", expected a map at line 1 column 16")},
      {R"({"platforms":1})", Err("Failed to read JSON: invalid type: integer `1`, expected a map at line 1 column 14")},
      {R"({"platforms":false})", Err("Failed to read JSON: invalid type: boolean `false`, expected a map at line 1 column 18")},
      {R"({"version":null,"version":"1"})", Err("Failed to read JSON: duplicate field `version` at line 1 column 25")},
      {R"({"platforms":{},"platforms":null})", Err("Failed to read JSON: duplicate field `platforms` at line 1 column 27")},
      {R"(["1.0"])", Err("Failed to read JSON: invalid length 1, expected struct LatestJson with 2 elements at line 1 column 7")},
      {R"(["1.0",null,3])", Err("Failed to read JSON: trailing characters at line 1 column 13")},
      {"[1,null]", Err("Failed to read JSON: invalid type: integer `1`, expected a string at line 1 column 2")},
      {"[null,[]]", Err("Failed to read JSON: invalid type: array, expected a map at line 1 column 7")},
      {R"("x")", Err("Failed to read JSON: invalid type: string \"x\", expected struct LatestJson at line 1 column 3")},
      // Long tokens are cut in messages, never inside a UTF-8 sequence;
      // control characters are shown escaped.
      {"\"" + std::string(99, 'a') + "\u00e9\u00e9\"",
       Err("Failed to read JSON: invalid type: string \"" + std::string(99, 'a') +
           "\"..., expected struct LatestJson at line 1 column 105")},
      {R"("a\u001bb\"")", Err("Failed to read JSON: invalid type: string \"a\\u001bb\\\"\", expected struct LatestJson at line 1 column 12")},
      {long_number, Err("Failed to read JSON: invalid type: floating point `" + long_number.substr(0, 100) +
                        "...`, expected struct LatestJson at line 1 column 150")},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
}

}  // namespace
}  // namespace nimbra::http
