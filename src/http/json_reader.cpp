/*
 * Describes two JSON document types as field schemas and builders. read_json reads fields from a
 * body stream by schema and builds the type from them. It is instantiated here for those two types
 * only.
 */
#include "http/json_reader.hpp"

#include "channel/channel_info.hpp"
#include "http/json_record.hpp"
#include "installer/latest_json.hpp"

namespace nimbra::http {
namespace {

using Kind = RecordField::Kind;

// Left undefined, so read_json of any other type fails to compile.
template <class T>
struct Record;

template <>
struct Record<ChannelInfo> {
  static constexpr RecordField fields[] = {
      {"channel", Kind::text},
      {"name", Kind::text},
      {"logoUrl", Kind::text},
      {"faviconUrl", Kind::text},
  };
  static constexpr RecordSchema schema{"struct ChannelInfo", fields};

  // v[i] matches the position in fields, so reordering fields means changing make too.
  static ChannelInfo make(std::vector<FieldValue>& v) {
    return {std::move(v[0].text), std::move(v[1].text), std::move(v[2].text),
            std::move(v[3].text)};
  }
};

template <>
struct Record<LatestJson> {
  static constexpr RecordField fields[] = {
      {"version", Kind::text},
      {"platforms", Kind::map},
  };
  static constexpr RecordSchema schema{"struct LatestJson", fields};

  static LatestJson make(std::vector<FieldValue>& v) {
    return {std::move(v[0].text), std::move(v[1].map)};
  }
};

}  // namespace

template <class T>
std::expected<T, std::string> read_json(BodyStream& body) {
  auto fields = read_record(Record<T>::schema, body);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return Record<T>::make(*fields);
}

// Other files link against these two instantiations only.
template std::expected<ChannelInfo, std::string> read_json<ChannelInfo>(BodyStream&);
template std::expected<LatestJson, std::string> read_json<LatestJson>(BodyStream&);

}  // namespace nimbra::http
