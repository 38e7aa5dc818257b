#pragma once
#include <string>
#include <string_view>

namespace nimbra::text {

// The channel as one path segment of an address: unreserved characters stay,
// every other byte is percent-encoded ("%E6" for 0xE6), and a segment of
// only one or two dots is encoded whole. nimbra-stamp shows the same text, so
// vendors know the folder name their site must use.
std::string path_segment(std::string_view channel);

}  // namespace nimbra::text
