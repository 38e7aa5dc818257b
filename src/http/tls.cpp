#include "http/tls.hpp"

#include "http/roots.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

// The TLS library this program carries, kept readable in the file (the link
// keeps it by name) so that a release can be checked against Debian's:
// OpenSSL's own version text and the Debian release it was built from.
#ifndef NIMBRA_OPENSSL_DEBIAN_VERSION
#define NIMBRA_OPENSSL_DEBIAN_VERSION "unknown"
#endif
extern "C" [[gnu::used]] const char nimbra_tls_library[] =
    "@@TLS=" OPENSSL_VERSION_TEXT " (Debian " NIMBRA_OPENSSL_DEBIAN_VERSION ")@@";

namespace nimbra::http::detail {
namespace {

// TLS 1.3's AEAD suites, and TLS 1.2's ECDHE suites with AEAD ciphers only.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace

TlsInspection tls_inspection;

// Only a broken build fails here (a root that does not parse, a suite name
// this OpenSSL lacks); every https request then fails with the reason.
std::expected<SSL_CTX*, std::string> build_tls_context(std::span<const std::string_view> roots, SSL_verify_cb verify) {
  // No openssl.cnf: its settings (or an OPENSSL_CONF from the environment)
  // must not change what this program trusts or offers.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected("SSL_CTX_new failed");
  auto broken = [ctx](const char* what) {
    SSL_CTX_free(ctx);
    return std::unexpected(std::string("TLS configuration: ") + what);
  };
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    return broken("protocol versions");
  SSL_CTX_set_security_level(ctx, 2);
  if (!SSL_CTX_set_ciphersuites(ctx, kTls13Suites)) return broken("TLS 1.3 suites");
  if (!SSL_CTX_set_cipher_list(ctx, kTls12Suites)) return broken("TLS 1.2 suites");
  if (!SSL_CTX_set1_groups_list(ctx, kGroups)) return broken("groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Each request starts afresh; nothing is written into the shared context.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify);

  // The store starts empty; only the given roots go into it.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (std::string_view root : roots) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(root.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.size()));
    if (!cert) return broken("a root does not parse");
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  return ctx;
}

std::expected<boost::asio::ssl::context*, std::string> shared_tls_context() {
  if (tls_inspection.context) return tls_inspection.context;
  static std::once_flag once;
  static std::expected<boost::asio::ssl::context*, std::string> context;
  // Never destroyed: it must outlive every connection, to the process's end.
  std::call_once(once, [] {
    std::vector<std::string_view> roots;
    for (const RootCert& root : builtin_roots()) roots.emplace_back(root.der, root.size);
    auto ctx = build_tls_context(roots, nullptr);
    if (ctx)
      context = new boost::asio::ssl::context(*ctx);
    else
      context = std::unexpected(ctx.error());
  });
  return context;
}

}  // namespace nimbra::http::detail
