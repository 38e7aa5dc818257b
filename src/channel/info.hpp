#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "channel/channel_info.hpp"

namespace nimbra::channel {

// The channel's info.json on this build's download host (NIMBRA_DOWNLOAD_HOST),
// by text::info_address's rule.
std::string info_address(std::string_view channel);

// Refuses an info.json that names another channel: "info.json channel={} 与戳记 {} 不一致".
[[nodiscard]] std::expected<void, std::string> check_info_channel(const ChannelInfo& info, std::string_view channel);

// Fetches the channel's info.json, refuses one that describes another
// channel, and prints the brand line.
[[nodiscard]] std::expected<ChannelInfo, std::string> fetch_channel_info(std::string_view channel);

}  // namespace nimbra::channel
