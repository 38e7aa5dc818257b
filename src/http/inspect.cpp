/*
 * Lets a caller substitute the trusted roots and watch each TLS handshake. inspect_tls builds a
 * context from the given DER roots and installs it together with two hooks. The verify callback
 * records the leaf and the chain's top issuer into the file-scope Seen. after_handshake combines
 * that record with OpenSSL's verdict into a TlsHandshake, clears Seen and hands the result to the
 * observer. Seen and the observer pointer are shared globals, so handshakes must not overlap.
 */
#include "http/inspect.hpp"

#include "http/roots.hpp"
#include "http/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <vector>

namespace nimbra::http {
namespace {

// What the chain check saw of the connection in progress (one at a time).
struct Seen {
  // Owns one reference to the leaf, released with X509_free.
  std::unique_ptr<X509, decltype(&X509_free)> leaf{nullptr, X509_free};
  std::optional<std::string> top_issuer;
};
Seen seen;
TlsObserver* watcher = nullptr;

std::string one_line(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // ESC_MSB is cleared so UTF-8 bytes print as themselves; a missing BIO or failed print gives
  // "?".
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data has no terminating NUL, so its length is passed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> seconds_from_now(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  if (!t || ASN1_TIME_diff(&days, &secs, nullptr, t) != 1) return std::nullopt;
  // The difference from now, e.g. 2 days and 3600 s gives 176400; negative when t is past.
  return static_cast<std::int64_t>(days) * 86400 + secs;
}

std::optional<std::string> time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf);
}

// Watches, never judges: returns OpenSSL's own verdict unchanged.
int watch_verify(int ok, X509_STORE_CTX* ctx) {
  // The verified target stays the leaf on every callback call, so only the first is kept, with a
  // reference of its own.
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx); leaf && !seen.leaf) {
    X509_up_ref(leaf);
    seen.leaf.reset(leaf);
  }
  // Overwritten on each call, so after a failure it names the issuer the partial chain could not
  // find.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx); chain && sk_X509_num(chain) > 0) {
    X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
    seen.top_issuer = one_line(X509_get_issuer_name(top));
  }
  return ok;
}

void after_handshake(SSL* ssl, std::string_view host, unsigned short port, bool ok) {
  TlsHandshake what;
  what.host = std::string(host);
  what.port = port;
  what.ok = ok;
  if (ok) what.protocol = SSL_get_version(ssl);
  long verify = SSL_get_verify_result(ssl);
  if (!ok && verify != X509_V_OK) what.failure = X509_verify_cert_error_string(verify);
  if (X509* leaf = seen.leaf.get()) {
    what.subject = one_line(X509_get_subject_name(leaf));
    what.not_after = time_text(X509_get0_notAfter(leaf));
    what.seconds_left = seconds_from_now(X509_get0_notAfter(leaf));
    // Set only while notBefore is still in the future.
    if (auto before = seconds_from_now(X509_get0_notBefore(leaf)); before && *before > 0)
      what.seconds_until_valid = before;
  }
  // Only a successful handshake has a verified chain, whose last certificate is the trusted root.
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl); ok && chain && sk_X509_num(chain) > 0) {
    what.root = one_line(X509_get_subject_name(sk_X509_value(chain, sk_X509_num(chain) - 1)));
    what.root_found = true;
  } else if (seen.top_issuer) {
    what.root = seen.top_issuer;
  }
  // Cleared before the observer is called, so the next handshake starts empty.
  seen = Seen{};
  if (watcher) watcher->handshake(what);
}

}  // namespace

std::expected<void, std::string> inspect_tls(std::span<const std::string> roots, TlsObserver* observer) {
  std::vector<std::string_view> views(roots.begin(), roots.end());
  auto ctx = detail::build_tls_context(views, watch_verify);
  if (!ctx) return std::unexpected(ctx.error());
  // Each copy checked gets a context of its own. Earlier ones are kept to
  // the process's end: a connection of the walk before may still hold one,
  // and they are few.
  static std::vector<std::unique_ptr<boost::asio::ssl::context>> contexts;
  // Each context is boxed, so the pointer stays valid as the vector grows.
  contexts.push_back(std::make_unique<boost::asio::ssl::context>(*ctx));
  detail::tls_inspection.context = contexts.back().get();
  detail::tls_inspection.after_handshake = after_handshake;
  watcher = observer;
  seen = Seen{};
  return {};
}

std::span<const std::string> builtin_root_certificates() {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> out;
    // The length is passed explicitly because DER bytes may contain NULs.
    for (const detail::RootCert& root : detail::builtin_roots()) out.emplace_back(root.der, root.size);
    return out;
  }();
  return roots;
}

}  // namespace nimbra::http
