#pragma once
// The shared reading rule of the program's JSON records: an object with a
// fixed set of keys (or an array of the fields in order), each field a
// string or a map, null meaning absent. The document is parsed as the body
// arrives; it is never held whole, and only what a record keeps costs memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/body_stream.hpp"

namespace nimbra::json {

using io::BodyStream;

// Deeper documents are refused rather than parsed.
inline constexpr std::size_t kJsonMaxDepth = 128;

// A server decides how much it sends; these bound what reading it costs.
struct ReadLimits {
  std::size_t kept_string = 64 * 1024;        // a string the record keeps, after unescaping
  std::uint64_t document = 64 * 1024 * 1024;  // the decoded body
  // Bytes held to find the byte a failure lies at; past this, a second
  // parser reads them so that they can be let go (no limit on the document).
  std::size_t held = 1024 * 1024;
};

// One entry of a map field as far as a record looks into it: a string entry's
// text, or of an object entry the string members the map asks for (the last
// of each name, as a JSON object keeps it; a later member that is no string
// clears it).
struct MapEntry {
  enum class Shape { string, object, other };
  Shape shape = Shape::other;
  std::string text;                                 // shape string
  std::vector<std::optional<std::string>> members;  // shape object, in the order of member_names()
};

// Decides what a map field keeps. It sees each key as it arrives and each
// entry it wants whole; an entry it does not want is skipped unread, so a
// large map costs only what it keeps.
class MapKeeper {
 public:
  virtual ~MapKeeper() = default;
  // The members of object entries to read; the rest are skipped.
  virtual std::span<const std::string_view> member_names() const = 0;
  // Whether an entry whose key starts with `key_prefix` may be kept. The
  // answer for a prefix holds for every key that extends it.
  virtual bool may_keep(std::string_view key_prefix) const = 0;
  // An entry that may be kept, in document order.
  virtual void add(std::string key, MapEntry entry) = 0;
  // An entry skipped unread: the prefix of its key that decided it.
  virtual void skipped(std::string_view key_prefix) = 0;
  // The map has ended: why the document is refused, or empty.
  virtual std::string finish() = 0;
};

struct RecordField {
  enum class Kind { text, map };
  std::string_view key;
  Kind kind;
  // Kind::map: makes the keeper of that field.
  std::unique_ptr<MapKeeper> (*make_keeper)() = nullptr;
};

struct RecordSchema {
  std::string_view name;  // "struct ChannelInfo": the expectation in messages
  std::span<const RecordField> fields;
};

struct FieldValue {
  std::optional<std::string> text;
  std::unique_ptr<MapKeeper> map;  // the field's keeper, when the field was an object
};

// The fields in schema order, or the reason text: "Failed to read JSON: "
// with the description and, when known, " at line {} column {}"; a read of
// the body that timed out gives that failure's own text instead.
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> read_record(const RecordSchema& schema,
                                                                              BodyStream& body,
                                                                              const ReadLimits& limits = {});

// What each record type brings: its schema and how its fields become the
// record. Specialised beside each record's struct.
template <class T>
struct RecordTraits;

// The record, or the reason text for the fetch failure message:
// "Failed to read JSON: ..." or, for a read that timed out, its own text.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_json(BodyStream& body, const ReadLimits& limits = {}) {
  auto fields = read_record(RecordTraits<T>::schema, body, limits);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RecordTraits<T>::make(*fields);
}

}  // namespace nimbra::json
