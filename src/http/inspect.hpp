#pragma once
// For the vendor's site checker, which meets a site exactly as one given copy
// of the program would: that copy's roots in place of this build's, and what
// each TLS handshake met. The program never calls these.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::http {

struct TlsHandshake {
  std::string host;  // as in the address
  std::uint16_t port = 0;
  bool ok = false;        // the handshake succeeded: chain, name and dates checked
  std::string protocol;   // "TLSv1.3"; empty when it failed
  std::string failure;    // the certificate check's reason, when it failed there
  // The server's certificate, when one arrived.
  std::optional<std::string> subject;
  std::optional<std::string> not_after;                // "2027-03-01 12:00:00 UTC"
  std::optional<std::int64_t> seconds_left;            // until not_after; negative once expired
  std::optional<std::int64_t> seconds_until_valid;     // until not_before; positive before it
  // Where the chain ends: the root it was checked against, or after a
  // failure the issuer it could not find.
  std::optional<std::string> root;
  bool root_found = false;  // `root` is one of the trusted roots
};

class TlsObserver {
 public:
  virtual ~TlsObserver() = default;
  virtual void handshake(const TlsHandshake& what) = 0;
};

// From the next request on, trusts exactly `roots` (DER certificates) instead
// of the built-in list, and tells `observer` (may be null) about every TLS
// handshake. One thread only; the observer must outlive the requests.
[[nodiscard]] std::expected<void, std::string> inspect_tls(std::span<const std::string> roots,
                                                           TlsObserver* observer);

// The built-in roots of this build, as DER certificates.
std::span<const std::string> builtin_root_certificates();

}  // namespace nimbra::http
