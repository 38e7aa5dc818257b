#pragma once
// Certificates for the fixture server, made at run time: leaves signed by
// the build's test CA (trusted by test builds), and throw-away CAs that no
// build trusts.
#include <chrono>
#include <string>
#include <vector>

namespace nimbra::test {

struct Identity {
  std::string cert_pem;  // the certificate, then any intermediates
  std::string key_pem;
};

// False when the build has no test CA compiled in (a release build).
bool test_ca_available();
// The CA that test builds append to the built-in roots.
const Identity& test_ca();

struct LeafOptions {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::seconds not_before{-3600};  // relative to now
  std::chrono::seconds not_after{86400};
  bool is_ca = false;
};

// A fresh P-256 CA of its own; no build trusts it.
Identity make_untrusted_ca(const std::string& common_name);
// A certificate signed by `issuer`; cert_pem holds it followed by the
// issuer's chain minus its root (so intermediates reach the server's chain).
Identity issue(const Identity& issuer, const std::string& common_name, const LeafOptions& options);

}  // namespace nimbra::test
