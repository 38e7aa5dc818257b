#pragma once
// Request addresses: parsing into the normalised form, redirect resolution
// and the pieces the wire and the connection need.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::http::detail {

struct Address {
  std::string text;    // normalised: lower-case scheme and host, no default port, path at least "/"
  std::string scheme;  // "http", "https" or whatever else the text named
  std::string host;    // for the resolver and TLS: decoded name, or the bare IP (no brackets)
  bool host_is_ip = false;
  std::string host_field;  // Host field value: host as written, ":port" when not the default
  std::uint16_t port = 0;  // the address's own or the scheme's default
  std::string target;      // path, then "?query" when the query is not empty
  std::optional<std::string> credentials;  // "user:password", decoded, when user information is given
};

// The schemes this client fetches; any other is parsed but never requested.
constexpr bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Reads the text as a browser would: path, query and fragment characters
// that the URI grammar has no place for are percent-encoded first (non-ASCII
// as UTF-8); a host outside ASCII is refused. Fails with the parser's
// reason. The scheme is not checked here.
[[nodiscard]] std::expected<Address, std::string> parse_address(std::string_view text);

// Resolves a Location value, escaped as parse_address does, against the
// current address. The result carries user information only when the
// Location itself names an authority with it.
// Fails when the value is not a URI reference or cannot be resolved.
std::optional<std::string> resolve_location(const Address& base, std::string_view location);

// The name a TLS connection to the address sends as its server name and
// checks the certificate against: the host without a trailing dot. None for
// an IP address, which is checked as an address instead. Fails, with the
// connection's message, for a host that cannot be sent as a name.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> tls_server_name(const Address& address);

// Whether a host name, without a trailing dot, may be sent as a TLS server
// name and checked against a certificate: dot-separated labels of letters,
// digits, '-' and '_'. "a." is no such name; nor is "a.." once its one
// trailing dot is gone.
bool valid_server_name(std::string_view host);

}  // namespace nimbra::http::detail
