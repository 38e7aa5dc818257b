#pragma once
// The channel's description document, info.json. Every field is optional:
// a missing key and a null value both leave it empty.
#include <optional>
#include <string>

namespace nimbra {

struct ChannelInfo {
  std::optional<std::string> channel;      // "channel"
  std::optional<std::string> name;         // "name": the brand name
  std::optional<std::string> logo_url;     // "logoUrl"
  std::optional<std::string> favicon_url;  // "faviconUrl"

  bool operator==(const ChannelInfo&) const = default;
};

}  // namespace nimbra
