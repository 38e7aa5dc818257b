// Fuzz entry point for the streamed JSON record reader: one document, read
// whole and in several splits, must give one outcome, and an accepted
// document must say what a plain DOM parse of it says. The splits include
// one byte at a time, where the byte a message names is plain to see.
//
// Input layout:
//   byte 0    bit 0:    read as LatestJson rather than ChannelInfo
//             bits 1-2: how the body ends: 0 and 3 cleanly, 1 with a reset,
//                       2 with a read that timed out
//             bits 3-7: seed of the pseudo-random splits
//   the rest  the document
#include "channel/channel_info.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/memory_body.hpp"
#include "io/body_stream.hpp"
#include "json/record.hpp"
#include "installer/latest_json.hpp"
#include "json/manifest_reference.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::json {
namespace {

using io::IoFailure;

using fuzz::escaped;
using fuzz::MemoryBody;
using fuzz::Pieces;

constexpr std::string_view kFrame = "Failed to read JSON: ";
constexpr std::string_view kResetText = "connection reset by the fuzzing peer";
constexpr std::string_view kTimeoutText = "read timed out in the fuzzing peer";

std::string show(const std::optional<std::string>& s) { return s ? "\"" + escaped(*s) + "\"" : "absent"; }
std::string show(const ChannelInfo& c) {
  return "{" + show(c.channel) + ", " + show(c.name) + ", " + show(c.logo_url) + ", " + show(c.favicon_url) + "}";
}
std::string show(const PlatformEntry& e) { return "{" + show(e.address) + ", " + show(e.signature) + "}"; }
std::string show(const LatestJson& l) {
  std::string out = "{" + show(l.version) + ", ";
  if (!l.platforms) return out + "absent}";
  for (std::size_t i = 0; i < kPreferredPlatforms.size(); ++i)
    if (l.platforms->preferred[i]) out += "[" + std::string(kPreferredPlatforms[i]) + "]=" + show(*l.platforms->preferred[i]) + " ";
  if (l.platforms->fallback) out += "fallback [" + escaped(l.platforms->fallback->key) + "]=" + show(l.platforms->fallback->entry);
  return out + "}";
}
template <class T>
std::string show(const std::expected<T, std::string>& o) {
  return o ? show(*o) : "failure: " + escaped(o.error());
}

// Field values of a DOM parse, for the record's keys in order.
std::vector<const boost::json::value*> dom_fields(const boost::json::value& doc,
                                                  std::initializer_list<std::string_view> keys) {
  std::vector<const boost::json::value*> out;
  std::size_t i = 0;
  for (std::string_view key : keys) {
    const boost::json::value* v = nullptr;
    if (doc.is_object()) v = doc.as_object().if_contains(key);
    else if (i < doc.as_array().size()) v = &doc.as_array()[i];
    out.push_back(v && !v->is_null() ? v : nullptr);
    ++i;
  }
  return out;
}

bool same_text(const std::optional<std::string>& field, const boost::json::value* v) {
  if (!v) return !field;
  return v->is_string() && field && *field == std::string_view(v->as_string());
}

void check_against_dom(const ChannelInfo& got, const boost::json::value& doc, const std::string& what) {
  auto v = dom_fields(doc, {"channel", "name", "logoUrl", "faviconUrl"});
  FUZZ_CHECK(same_text(got.channel, v[0]) && same_text(got.name, v[1]) && same_text(got.logo_url, v[2]) &&
                 same_text(got.favicon_url, v[3]),
             what);
}

// The entries an installer can be chosen from, as the whole document has
// them: the preferred keys' entries and the first key in byte order whose
// entry has an address.
void check_against_dom(const LatestJson& got, const boost::json::value& doc, const std::string& what) {
  auto v = dom_fields(doc, {"version", "platforms"});
  FUZZ_CHECK(same_text(got.version, v[0]), what);
  if (!v[1]) {
    FUZZ_CHECK(!got.platforms, what);
    return;
  }
  FUZZ_CHECK(v[1]->is_object() && got.platforms, what);
  const boost::json::object& platforms = v[1]->as_object();
  for (std::size_t i = 0; i < kPreferredPlatforms.size(); ++i) {
    const boost::json::value* entry = platforms.if_contains(kPreferredPlatforms[i]);
    const auto& kept = got.platforms->preferred[i];
    FUZZ_CHECK(kept.has_value() == (entry != nullptr), what);
    if (entry) {
      FUZZ_CHECK(*kept == (PlatformEntry{nimbra::test::reference_address(*entry), nimbra::test::reference_signature(*entry)}), what);
    }
  }
  std::optional<KeyedPlatformEntry> first;
  for (const auto& kv : platforms) {
    auto address = nimbra::test::reference_address(kv.value());
    if (!address || (first && first->key <= std::string_view(kv.key()))) continue;
    first = KeyedPlatformEntry{std::string(kv.key()), {address, nimbra::test::reference_signature(kv.value())}};
  }
  FUZZ_CHECK(got.platforms->fallback == first, what);
}

// " at line L column C" at the end of a message, pointing into the document
// or just past its last byte.
void check_position(std::string_view message, std::string_view doc, const std::string& what) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  std::size_t at = message.rfind(kLine);
  FUZZ_CHECK(at != std::string_view::npos, "the message has no position\n" + what);
  std::string_view pos = message.substr(at + kLine.size());
  std::size_t col = pos.find(kColumn);
  FUZZ_CHECK(col != std::string_view::npos, what);
  std::string_view line_text = pos.substr(0, col), column_text = pos.substr(col + kColumn.size());
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  FUZZ_CHECK(digits(line_text) && digits(column_text), what);
  std::uint64_t line = std::stoull(std::string(line_text)), column = std::stoull(std::string(column_text));
  // The length of that line, without its LF.
  std::size_t begin = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    std::size_t lf = doc.find('\n', begin);
    FUZZ_CHECK(lf != std::string_view::npos, "the line lies past the document\n" + what);
    begin = lf + 1;
  }
  std::size_t end = std::min(doc.find('\n', begin), doc.size());
  FUZZ_CHECK(column >= 1 && column - 1 <= end - begin, "the column lies past its line\n" + what);
}

template <class T>
void run(std::string_view doc, std::uint8_t control) {
  const unsigned ending = (control >> 1) & 3;
  std::optional<IoFailure> failure;
  if (ending == 1) failure = IoFailure{IoFailure::Kind::connection_reset, std::string(kResetText)};
  if (ending == 2) failure = IoFailure{IoFailure::Kind::timed_out, std::string(kTimeoutText)};
  const std::uint32_t seed = control >> 3;

  MemoryBody whole_body(doc, Pieces(0), failure);
  const std::expected<T, std::string> whole = read_json<T>(whole_body);
  std::string what = "document: " + escaped(doc) + "\nending: " + std::to_string(ending) + "\nwhole: " + show(whole);

  // The split must not matter: same record, or the same message to the byte.
  const std::uint32_t splits[] = {1, 2, 16 + seed * 8, 16 + seed * 8 + 3};
  for (std::uint32_t split : splits) {
    MemoryBody body(doc, Pieces(split), failure);
    const std::expected<T, std::string> got = read_json<T>(body);
    FUZZ_CHECK(got == whole, what + "\nsplit mode " + std::to_string(split) + ": " + show(got));
  }
  // Nor how few bytes the reader holds to place a failure.
  json::ReadLimits hold_little;
  hold_little.held = 1 + seed % 16;
  MemoryBody body(doc, Pieces(16 + seed * 8 + 1), failure);
  const std::expected<T, std::string> got = read_json<T>(body, hold_little);
  FUZZ_CHECK(got == whole, what + "\nholding " + std::to_string(hold_little.held) + " bytes: " + show(got));

  if (whole) {
    // A record is only complete once the body has ended cleanly.
    FUZZ_CHECK(!failure, what);
    boost::json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::system::error_code ec;
    boost::json::value dom = boost::json::parse(doc, ec, {}, options);
    FUZZ_CHECK(!ec, "the reader took a document that does not parse: " + ec.message() + "\n" + what);
    FUZZ_CHECK(dom.is_object() || dom.is_array(), what);
    check_against_dom(*whole, dom, what);
    return;
  }
  const std::string& message = whole.error();
  if (ending == 2 && message == kTimeoutText) return;
  // The fallback is left unknown only where no preferred entry has an address.
  if (message.find("duplicate platform `") != std::string::npos) {
    boost::json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::system::error_code ec;
    boost::json::value dom = boost::json::parse(doc, ec, {}, options);
    FUZZ_CHECK(ec || !nimbra::test::reference_has_preferred(dom), what);
  }
  FUZZ_CHECK(message.starts_with(kFrame), what);
  if (failure && message.substr(kFrame.size()) == failure->text) return;
  check_position(message, doc, what);
}

}  // namespace
}  // namespace nimbra::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (control & 1) nimbra::json::run<nimbra::LatestJson>(doc, control);
  else nimbra::json::run<nimbra::ChannelInfo>(doc, control);
  return 0;
}
