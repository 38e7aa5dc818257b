#pragma once
// The channel's description document, info.json. Every field is optional:
// a missing key and a null value both leave it empty.
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace nimbra {

struct ChannelInfo {
  std::optional<std::string> channel;      // "channel"
  std::optional<std::string> name;         // "name": the brand name
  std::optional<std::string> logo_url;     // "logoUrl"
  std::optional<std::string> favicon_url;  // "faviconUrl"

  bool operator==(const ChannelInfo&) const = default;
};

}  // namespace nimbra

// How info.json reads: exact keys, each a string or null.
template <>
struct nimbra::json::RecordTraits<nimbra::ChannelInfo> {
  static constexpr RecordField fields[] = {
      {"channel", RecordField::Kind::text},
      {"name", RecordField::Kind::text},
      {"logoUrl", RecordField::Kind::text},
      {"faviconUrl", RecordField::Kind::text},
  };
  static constexpr RecordSchema schema{"struct ChannelInfo", fields};

  static ChannelInfo make(std::vector<FieldValue>& v) {
    return {std::move(v[0].text), std::move(v[1].text), std::move(v[2].text), std::move(v[3].text)};
  }
};
