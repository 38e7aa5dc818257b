/*
 * Fetches a channel's info.json from this build's download host, checks that the document
 * describes the requested channel, and announces its brand name. The fetch goes through
 * http::fetch_json, which reads the body by ChannelInfo's record schema; check_info_channel then
 * compares the channels.
 */
#include "channel/info.hpp"

#include "http/fetch_json.hpp"
#include "platform/console.hpp"
#include "text/info_address.hpp"
#include "text/normalize_channel.hpp"

namespace nimbra::channel {

std::string info_address(std::string_view channel) { return text::info_address(NIMBRA_DOWNLOAD_HOST, channel); }

std::expected<void, std::string> check_info_channel(const ChannelInfo& info, std::string_view channel) {
  // Only a present "channel" key is compared, after normalising it; a missing or null key passes.
  // The argument is compared as given, so callers pass the normalised channel.
  if (info.channel && text::normalize_channel(*info.channel) != channel)
    return std::unexpected("info.json channel=" + *info.channel + " 与戳记 " + std::string(channel) + " 不一致");
  return {};
}

std::expected<ChannelInfo, std::string> fetch_channel_info(std::string_view channel) {
  std::string address = info_address(channel);
  platform::out_line("[nimbra-get] 拉取 " + address);
  auto info = http::fetch_json<ChannelInfo>(address);
  if (!info) return std::unexpected(info.error());
  if (auto same = check_info_channel(*info, channel); !same) return std::unexpected(same.error());
  if (info->name) platform::out_line("[nimbra-get] 品牌: " + *info->name);
  return info;
}

}  // namespace nimbra::channel
