#pragma once
// The process's one TLS client configuration, built on first use.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace boost::asio::ssl {
class context;
}

namespace nimbra::http::detail {

// Built once (thread-safe) and only read afterwards. Fails only in a broken
// build, with the reason.
[[nodiscard]] std::expected<boost::asio::ssl::context*, std::string> shared_tls_context();

// The program's TLS settings with exactly these roots (DER) trusted, and
// `verify` (which must not change the verdict) watching the chain check.
[[nodiscard]] std::expected<SSL_CTX*, std::string> build_tls_context(std::span<const std::string_view> roots,
                                                                   SSL_verify_cb verify);

// What the site checker puts in place of the shared context and what it
// watches after each handshake; both null in the program.
struct TlsInspection {
  boost::asio::ssl::context* context = nullptr;
  void (*after_handshake)(SSL* ssl, std::string_view host, unsigned short port, bool ok) = nullptr;
};
extern TlsInspection tls_inspection;

}  // namespace nimbra::http::detail
