#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "channel/channel_info.hpp"
#include "installer/latest_json.hpp"
#include "json/chunked_body.hpp"

namespace nimbra::json {
namespace {

using io::IoFailure;
using io::test::ChunkedBody;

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
std::string show(const PlatformEntry& e) { return "{address " + show(e.address) + ", signature " + show(e.signature) + "}"; }
std::string show(const LatestJson& l) {
  std::string out = "{version " + show(l.version) + ", platforms ";
  if (!l.platforms) return out + "absent}";
  for (std::size_t i = 0; i < kPreferredPlatforms.size(); ++i) {
    if (l.platforms->preferred[i]) out += "[" + std::string(kPreferredPlatforms[i]) + "]=" + show(*l.platforms->preferred[i]) + " ";
  }
  if (l.platforms->fallback) out += "fallback [" + l.platforms->fallback->key + "]=" + show(l.platforms->fallback->entry);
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
void expect_outcome(const std::string& doc, const Outcome<T>& want, const json::ReadLimits& limits = {}) {
  for (std::size_t piece : kPieces) {
    ChunkedBody body(doc, piece);
    Outcome<T> got = read_json<T>(body, limits);
    EXPECT_TRUE(got == want) << "document: " << excerpt(doc) << "\npiece size: " << piece
                             << "\n got: " << show(got) << "\nwant: " << show(want);
    // A record is only returned once the body has been read to its end.
    if (got) {
      EXPECT_TRUE(body.ended()) << excerpt(doc);
    }
  }
}

PlatformEntry entry(std::optional<std::string> address, std::optional<std::string> signature = {}) {
  return {std::move(address), std::move(signature)};
}
Platforms platforms(std::array<std::optional<PlatformEntry>, 3> preferred, std::optional<KeyedPlatformEntry> fallback) {
  return {std::move(preferred), std::move(fallback)};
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
  // A platform entry counts from inside the record and the platforms object,
  // though nothing of it is kept.
  expect_outcome<LatestJson>(nested("{\"platforms\":{\"k\":", 126, "}}"), LatestJson{{}, platforms({}, {})});
  expect_outcome<LatestJson>(nested("{\"platforms\":{\"k\":", 127, "}}"),
                             Err("Failed to read JSON: nesting deeper than 128 levels at line 1 column 145"));
}

TEST(JsonReader, PositionsHoldAcrossLargeBodies) {
  // Far larger than one read of the body: the failure lies many reads in.
  std::string pad(60000, 'x');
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
      ChunkedBody body(c.data, piece, c.failure);
      auto got = read_json<ChannelInfo>(body);
      ASSERT_FALSE(got.has_value()) << c.data;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

struct LatestCase {
  std::string doc;
  Outcome<LatestJson> want;
};

TEST(JsonLatestJson, ReadsDocumentsItAccepts) {
  const LatestCase cases[] = {
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"https://dl.example/a.exe","signature":"s"},"darwin-aarch64":"d.dmg"}})",
       LatestJson{"1.2.3", platforms({entry("https://dl.example/a.exe", "s")},
                                     KeyedPlatformEntry{"darwin-aarch64", entry("d.dmg")})}},
      {"{}", LatestJson{}},
      {R"({"platforms":null,"version":null})", LatestJson{}},
      {R"({"platforms":{},"version":""})", LatestJson{"", platforms({}, {})}},
      // Entries without an address are read past, whatever they hold; a
      // preferred key is kept even so, as present.
      {R"({"platforms":{"k":[1,-2,18446744073709551615,1.5,true,false,null,"s\n\u00e9",{"url":"x"},[]],"n":null,"x":7,)"
       R"("windows-x86_64-nsis":{"sig":"s","a":{"url":"deep"}},"o":{"url":["x"],"signature":"s"}}})",
       LatestJson{{}, platforms({std::nullopt, std::nullopt, entry({})}, {})}},
      // Only "url" and "signature" are read of an object entry; as in a
      // JSON object, the last member of a name counts, and one that is no
      // string clears it.
      {R"({"platforms":{"a":{"url":1,"url":"x","signature":"s","signature":null,"notes":"n"}}})",
       LatestJson{{}, platforms({}, KeyedPlatformEntry{"a", entry("x")})}},
      {R"({"platforms":{"a":{"url":"x","url":{"a":"y"}},"b":{"url":"y","signature":5,"signature":"t"}}})",
       LatestJson{{}, platforms({}, KeyedPlatformEntry{"b", entry("y", "t")})}},
      // A later platform key replaces the earlier one.
      {R"({"platforms":{"k":1,"j":2,"k":{"url":"x"}}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"k", entry("x")})}},
      {R"({"platforms":{"windows-x86_64":"a","windows-x86_64":false}})", LatestJson{{}, platforms({entry({})}, {})}},
      // Keys are unescaped.
      {R"({"platforms":{"win\u0064ows-x86_64":"a","\ud83d\ude00":"b","a\"b":"c"}})",
       LatestJson{{}, platforms({entry("a")}, KeyedPlatformEntry{"a\"b", entry("c")})}},
      // Unknown members change nothing, whatever their names inside.
      {R"({"notes":{"platforms":5,"a":[{"version":[]}]},"version":"2","pub_date":"2024","platforms":{}})",
       LatestJson{"2", platforms({}, {})}},
      {R"(["1.0",{"w":"u"}])", LatestJson{"1.0", platforms({}, KeyedPlatformEntry{"w", entry("u")})}},
      {"[null,null]", LatestJson{}},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
}

// The fallback is the first key in byte order, bytes as unsigned values.
TEST(JsonLatestJson, FallbackIsTheFirstKeyInByteOrder) {
  const LatestCase cases[] = {
      {R"({"platforms":{"b":"1","a":"2","B":"3","\u00e9":"4","z":"5","aa":"6","":0,"~":"7","Windows-x86_64":"8"}})",
       LatestJson{{}, platforms({}, KeyedPlatformEntry{"B", entry("3")})}},
      {R"({"platforms":{"\u00e9":"e","~":"t"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"~", entry("t")})}},
      {R"({"platforms":{"ab":"1","a":"2"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"a", entry("2")})}},
      {R"({"platforms":{"a":"2","ab":"1","":null}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"a", entry("2")})}},
      {R"({"platforms":{"x":"1","":"2"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"", entry("2")})}},
  };
  for (const auto& c : cases) expect_outcome(c.doc, c.want);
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

// What a record keeps is limited; what it reads past is not, beyond the
// document's own limit. A string is measured after unescaping and fails at
// the byte that takes it past the limit.
TEST(JsonReader, KeptStringsHaveALimit) {
  const json::ReadLimits small{8, 1024};
  // "string longer than 8 bytes" at the byte at `at` (0-based) in the document.
  auto too_long = [](std::size_t at) {
    return Err("Failed to read JSON: string longer than 8 bytes at line 1 column " + std::to_string(at + 1));
  };
  const std::string x100(100, 'x');
  const std::string e = "\u00e9";  // two bytes
  struct Case {
    std::string doc;
    std::string mark;  // the refused byte is the last byte of the first `mark`; empty: accepted
  };
  const Case refused[] = {
      {R"({"name":"123456789"})", "123456789"},
      {R"({"name":"\u00e9\u00e9\u00e9\u00e9\u00e9"})", R"(\u00e9\u00e9\u00e9\u00e9\u00e9)"},
      {R"({"name":")" + e + e + e + e + e + R"("})", e + e + e + e + e},
      {R"({"name":"1234567)" + e + R"("})", "1234567" + e},
      {R"({"name":"12345678\n"})", R"(12345678\n)"},
      {R"({"version":"123456789"})", "123456789"},
      {R"({"platforms":{"a":"123456789"}})", "123456789"},
      {R"({"platforms":{"a":{"url":"123456789"}}})", "123456789"},
      {R"({"platforms":{"a":{"url":"1","signature":"123456789"}}})", "123456789"},
      // A platform key is read while its entry may still be chosen.
      {R"({"platforms":{"123456789":"x"}})", "123456789"},
      {R"({"platforms":{"b":"x","a12345678":"y"}})", "a12345678"},
  };
  for (const auto& c : refused) {
    std::size_t at = c.doc.find(c.mark) + c.mark.size() - 1;
    if (c.doc.starts_with("{\"name\"")) expect_outcome<ChannelInfo>(c.doc, too_long(at), small);
    else expect_outcome<LatestJson>(c.doc, too_long(at), small);
  }
  expect_outcome<ChannelInfo>(R"({"name":"12345678","channel":"\u00e9\u00e9\u00e9\u00e9"})",
                              ChannelInfo{"\u00e9\u00e9\u00e9\u00e9", "12345678", {}, {}}, small);
  // Strings read past cost nothing and have no limit of their own.
  expect_outcome<ChannelInfo>(R"({"other":")" + x100 + R"(","name":"ok",")" + x100 + R"(":{")" + x100 + R"(":1}})",
                              ChannelInfo{{}, "ok", {}, {}}, small);
  expect_outcome<LatestJson>(
      R"({"notes":")" + x100 + R"(","platforms":{"a":{"notes":")" + x100 + R"(","url":"u"},"b)" + x100 + R"(":"v",)"
      R"("abc":"w","abcd)" + x100 + R"(":5}})",
      LatestJson{{}, platforms({}, KeyedPlatformEntry{"a", entry("u")})}, small);

  // The program's own limit: 64 KiB.
  const std::string full(65536, 'n');
  expect_outcome<ChannelInfo>(R"({"name":")" + full + R"("})", ChannelInfo{{}, full, {}, {}});
  expect_outcome<ChannelInfo>(R"({"name":")" + full + R"(n"})",
                              Err("Failed to read JSON: string longer than 65536 bytes at line 1 column 65546"));
}

// A body that says the same bytes over and over, without holding them.
class RepeatedBody final : public BodyStream {
 public:
  RepeatedBody(std::string head, char fill, std::uint64_t size) : head_(std::move(head)), fill_(fill), left_(size) {}
  std::expected<std::size_t, IoFailure> read(std::span<char> buf) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = sent_ + i < head_.size() ? head_[sent_ + i] : fill_;
    sent_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::string head_;
  char fill_;
  std::uint64_t left_;
  std::size_t sent_ = 0;
};

TEST(JsonReader, DocumentsHaveALimit) {
  const json::ReadLimits small{65536, 64};
  const std::string doc = R"({"name":"n"})";  // 12 bytes
  auto larger = [](int line, std::size_t column) {
    return Err("Failed to read JSON: document larger than 64 bytes at line " + std::to_string(line) + " column " +
               std::to_string(column));
  };
  expect_outcome<ChannelInfo>(doc + std::string(52, ' '), ChannelInfo{{}, "n", {}, {}}, small);
  // Past the limit nothing is looked at: white space, junk, or the rest of a value.
  expect_outcome<ChannelInfo>(doc + std::string(53, ' '), larger(1, 65), small);
  expect_outcome<ChannelInfo>(doc + std::string(52, ' ') + "x", larger(1, 65), small);
  expect_outcome<ChannelInfo>(doc + "\n" + std::string(52, ' '), larger(2, 52), small);
  expect_outcome<ChannelInfo>(R"({"name":")" + std::string(80, 'a') + R"("})", larger(1, 65), small);
  // A failure within the limit is the one reported.
  expect_outcome<ChannelInfo>(R"({"name":5})" + std::string(80, ' '),
                              Err("Failed to read JSON: invalid type: integer `5`, expected a string at line 1 column 9"), small);
  expect_outcome<ChannelInfo>(doc + std::string(51, ' ') + "xyz",
                              Err("Failed to read JSON: trailing characters at line 1 column 64"), small);

  // The program's own limit: 64 MiB.
  constexpr std::uint64_t kLimit = 64 * 1024 * 1024;
  RepeatedBody at_limit(doc, ' ', kLimit);
  EXPECT_TRUE(read_json<ChannelInfo>(at_limit).has_value());
  RepeatedBody over(doc, ' ', kLimit + 1);
  auto got = read_json<ChannelInfo>(over);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Failed to read JSON: document larger than 64 MiB at line 1 column 67108865");
}

// Failures far into a body, past what the reader holds for finding a
// failure's byte, keep their exact positions.
TEST(JsonReader, PositionsHoldPastTheBytesHeld) {
  for (std::size_t pad : {1u << 20, 3u << 20}) {
    const std::string head = "{\"pad\":\"" + std::string(pad, 'x') + "\",\n";
    expect_outcome<ChannelInfo>(head + R"("name":tru})", Err("Failed to read JSON: syntax error at line 2 column 11"));
    expect_outcome<ChannelInfo>(head + R"( "name":{})",
                                Err("Failed to read JSON: invalid type: object, expected a string at line 2 column 9"));
    expect_outcome<ChannelInfo>(head + "\"name\":\"\xE6\xB8\"}", Err("Failed to read JSON: syntax error at line 2 column 11"));
  }
}

// Reading past an entry that cannot be chosen leaves the choice open when a
// later entry under the key of the fallback so far has no address: the
// entry that follows it in key order may have been one of those passed
// over. Unless a preferred entry has an address, such a document is refused.
TEST(JsonLatestJson, RefusesAFallbackItCannotKnow) {
  const std::string refusal =
      "Failed to read JSON: duplicate platform `a` without an address: the entry that follows it in key order was "
      "not kept at line 1 column ";
  const std::string doc = R"({"platforms":{"b":"x","a":"y","a":5}})";
  expect_outcome<LatestJson>(doc, Err(refusal + std::to_string(doc.size() - 1)));
  const std::string nested = R"({"platforms":{"b":"x","a":"y","c":{},"a":{"url":null}},"version":"1"})";
  expect_outcome<LatestJson>(nested, Err(refusal + std::to_string(nested.find("}},") + 2)));
  const LatestCase known[] = {
      // A preferred entry with an address makes the fallback moot.
      {R"({"platforms":{"b":"x","a":"y","a":5,"windows-x86_64-nsis":"w"}})",
       LatestJson{{}, platforms({std::nullopt, std::nullopt, entry("w")}, KeyedPlatformEntry{"windows-x86_64-nsis", entry("w")})}},
      // Nothing was passed over before the repeat.
      {R"({"platforms":{"a":"y","a":5,"b":"x"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"b", entry("x")})}},
      // The key comes back with an address, or a key before every one passed over.
      {R"({"platforms":{"b":"x","a":"y","a":5,"a":"z"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"a", entry("z")})}},
      {R"({"platforms":{"b":"x","a":"y","a":5,"A":"z"}})", LatestJson{{}, platforms({}, KeyedPlatformEntry{"A", entry("z")})}},
  };
  for (const auto& c : known) expect_outcome(c.doc, c.want);
}

}  // namespace
}  // namespace nimbra::json
