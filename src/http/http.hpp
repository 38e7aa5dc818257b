#pragma once
// The program's HTTP client: one GET per call, fixed settings, redirects
// followed, TLS checked against the built-in roots only.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "http/response.hpp"

namespace nimbra::http {

// The client's configuration: fixed, the same for every request. No proxy is
// ever used, no read, write or whole-request time-out is set, credentials
// never travel to a redirect's target, and only the built-in roots are
// trusted.
struct HttpClientSettings {
  std::chrono::seconds connect_timeout{30};  // one deadline across the host's addresses
  std::size_t redirect_limit = 5;            // so at most four redirects are followed
  std::size_t max_header_fields = 100;
  std::size_t max_head_line = 102400;        // bytes
  std::string_view user_agent = "nimbra-get/0.1";
};
inline constexpr HttpClientSettings client_settings{};

[[nodiscard]] std::expected<HttpResponse, HttpError> http_get(std::string_view address);

}  // namespace nimbra::http
