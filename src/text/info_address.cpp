/*
 * Builds a channel's info.json path and full https address; the channel goes through path_segment,
 * so it stays within one segment.
 */
#include "text/info_address.hpp"

#include "text/path_segment.hpp"

namespace nimbra::text {

std::string info_path(std::string_view channel) {
  return "/nimbra-site/channels/" + path_segment(channel) + "/info.json";
}

std::string info_address(std::string_view host, std::string_view channel) {
  return "https://" + std::string(host) + info_path(channel);
}

}  // namespace nimbra::text
