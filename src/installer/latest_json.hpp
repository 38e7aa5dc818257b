#pragma once
// The release manifest, latest.json.
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "json/record.hpp"

namespace nimbra {

struct LatestJson {
  std::optional<std::string> version;
  // Platform key to its entry, kept whole. std::map orders std::string keys
  // by their bytes as unsigned values, which is the order the fallback
  // choice of an installer walks.
  std::optional<std::map<std::string, boost::json::value>> platforms;

  bool operator==(const LatestJson&) const = default;
};

}  // namespace nimbra

// How latest.json reads: "version" a string or null, "platforms" an object
// (kept whole, entry by entry) or null.
template <>
struct nimbra::json::RecordTraits<nimbra::LatestJson> {
  static constexpr RecordField fields[] = {
      {"version", RecordField::Kind::text},
      {"platforms", RecordField::Kind::map},
  };
  static constexpr RecordSchema schema{"struct LatestJson", fields};

  static LatestJson make(std::vector<FieldValue>& v) { return {std::move(v[0].text), std::move(v[1].map)}; }
};
