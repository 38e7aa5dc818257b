#pragma once
// The release manifest, latest.json.
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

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
