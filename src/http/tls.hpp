#pragma once
// The process's one TLS client configuration, built on first use.
#include <expected>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace nimbra::http::detail {

// Built once (thread-safe) and only read afterwards. Fails only in a broken
// build, with the reason.
[[nodiscard]] std::expected<boost::asio::ssl::context*, std::string> shared_tls_context();

// Whether a host name may be sent as a TLS server name and checked against
// a certificate: dot-separated labels of letters, digits, '-' and '_'.
bool valid_server_name(std::string_view host);

}  // namespace nimbra::http::detail
