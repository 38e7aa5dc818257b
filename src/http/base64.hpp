#pragma once
// Base64 encoding (standard alphabet, with padding), for the Basic
// credentials of a request head. OpenSSL's encoder does the work.
#include <string>
#include <string_view>

namespace nimbra::http::detail {

std::string base64(std::string_view bytes);

}  // namespace nimbra::http::detail
