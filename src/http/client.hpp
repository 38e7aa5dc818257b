#pragma once
// The request chain: the GET, the redirect loop and the response, over
// connections from any source. Sockets-free, so that tests and the fuzzers
// drive it over memory exactly as http_get drives it over sockets.
#include <expected>
#include <string_view>

#include "http/connection.hpp"
#include "http/response.hpp"

namespace nimbra::http::detail {

// The request chain over connections from `source`: what http_get does over
// sockets, and what tests drive over connections in memory.
[[nodiscard]] std::expected<HttpResponse, HttpError> http_get_over(std::string_view address,
                                                                   ConnectionSource& source);

}  // namespace nimbra::http::detail
