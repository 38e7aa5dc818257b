#pragma once
// Where a channel's info.json lives on a download site. The program fetches
// it and nimbra-stamp tells the vendor where to put it: one rule, so the
// tool never names another address than the program requests.
#include <string>
#include <string_view>

namespace nimbra::text {

// "/nimbra-site/channels/SEGMENT/info.json": the channel (as the program
// uses it) percent-encoded as one path segment.
std::string info_path(std::string_view channel);

// "https://HOST" and that path. HOST is a host name or address, optionally
// with ":PORT".
std::string info_address(std::string_view host, std::string_view channel);

}  // namespace nimbra::text
