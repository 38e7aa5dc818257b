#pragma once
// The shared reading rule of the program's JSON records: an object with a
// fixed set of keys (or an array of the fields in order), each field a
// string or a map, null meaning absent. The document is parsed as the body
// arrives; it is never held whole.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "http/http.hpp"

namespace nimbra::json {

using http::BodyStream;

// Deeper documents are refused rather than parsed.
inline constexpr std::size_t kJsonMaxDepth = 128;

struct RecordField {
  enum class Kind { text, map };
  std::string_view key;
  Kind kind;
};

struct RecordSchema {
  std::string_view name;  // "struct ChannelInfo": the expectation in messages
  std::span<const RecordField> fields;
};

struct FieldValue {
  std::optional<std::string> text;
  std::optional<std::map<std::string, boost::json::value>> map;
};

// The fields in schema order, or the reason text: "Failed to read JSON: "
// with the description and, when known, " at line {} column {}"; a read of
// the body that timed out gives that failure's own text instead.
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_record(const RecordSchema& schema,
                                                                              BodyStream& body);

// What each record type brings: its schema and how its fields become the
// record. Specialised beside each record's struct.
template <class T>
struct RecordTraits;

// The record, or the reason text for the fetch failure message:
// "Failed to read JSON: ..." or, for a read that timed out, its own text.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_json(BodyStream& body) {
  auto fields = read_record(RecordTraits<T>::schema, body);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RecordTraits<T>::make(*fields);
}

}  // namespace nimbra::json
