#include "channel/info.hpp"

#include "channel/normalize.hpp"
#include "http/fetch_json.hpp"
#include "platform/console.hpp"

namespace nimbra::channel {
namespace {

// A channel from the environment is outside input: it must not reach beyond
// its own path segment. Unreserved characters stay as they are, so plain
// codes give the plain address; a segment of only dots is encoded whole so
// that it cannot act as "." or "..".
std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2;
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string info_address(std::string_view channel) {
  return std::string("https://") + NIMBRA_DOWNLOAD_HOST + "/nimbra-site/channels/" + path_segment(channel) +
         "/info.json";
}

std::expected<ChannelInfo, std::string> fetch_channel_info(std::string_view channel) {
  std::string address = info_address(channel);
  platform::write_out("[nimbra-get] 拉取 " + address + "\n");
  auto info = http::fetch_json<ChannelInfo>(address);
  if (!info) return std::unexpected(info.error());
  if (info->channel && normalize_channel(*info->channel) != channel)
    return std::unexpected("info.json channel=" + *info->channel + " 与戳记 " + std::string(channel) + " 不一致");
  if (info->name) platform::write_out("[nimbra-get] 品牌: " + *info->name + "\n");
  return info;
}

}  // namespace nimbra::channel
