#include "http/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

namespace nimbra::http::detail {
namespace urls = boost::urls;

namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Brings a parsed URL into the one form used for requests, history and
// messages, so that equal addresses read the same.
std::expected<void, std::string> normalise(urls::url& u) {
  u.normalize();
  if (!is_web_scheme(u.scheme())) return {};
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("empty host");
  if (u.host_type() == urls::host_type::ipvfuture) return std::unexpected("invalid IPv6 address");
  if (u.has_port()) {
    std::string_view p = u.port();
    unsigned value = 0;
    if (!p.empty()) {
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
      if (ec != std::errc() || end != p.data() + p.size() || value > 65535)
        return std::unexpected("invalid port number");
    }
    if (p.empty() || value == default_port(u.scheme())) u.remove_port();
  }
  if (u.has_userinfo() && u.encoded_user().empty() && u.encoded_password().empty())
    u.remove_userinfo();
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  // normalize() keeps ".." segments that climb above the root; they mean
  // nothing there and must not reach the request line.
  std::string_view path = u.encoded_path();
  std::size_t skip = 0;
  while (path.substr(skip, 4) == "/../") skip += 3;
  if (path.substr(skip) == "/..") {
    u.set_encoded_path("");
    u.set_path_absolute(true);
  } else if (skip > 0) {
    u.set_encoded_path(std::string(path.substr(skip)));
  }
  return {};
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    if (urls::parse_relative_ref(text)) return std::unexpected("relative URL without a base");
    return std::unexpected("invalid URL syntax");
  }
  urls::url u(*parsed);
  if (auto ok = normalise(u); !ok) return std::unexpected(ok.error());

  Address a;
  a.text = std::string(u.buffer());
  a.scheme = std::string(u.scheme());
  if (!is_web_scheme(a.scheme)) return a;

  switch (u.host_type()) {
    case urls::host_type::ipv4:
      a.host = std::string(u.encoded_host());
      a.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      a.host = std::string(u.encoded_host_address());
      a.host_is_ip = true;
      break;
    default:
      a.host = u.host_name();
      break;
  }
  a.port = u.has_port() ? u.port_number() : default_port(a.scheme);
  a.host_field = std::string(u.encoded_host());
  if (u.has_port()) a.host_field += ":" + std::string(u.port());
  a.target = std::string(u.encoded_path());
  if (!u.encoded_query().empty()) a.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) a.credentials = u.user() + ":" + u.password();
  return a;
}

std::optional<std::string> resolve_location(const Address& base, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return std::nullopt;
  auto base_url = urls::parse_uri(base.text);
  if (!base_url) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*base_url, *ref, dest)) return std::nullopt;
  // A reference without its own authority inherits the base's; the base's
  // credentials must not travel with it.
  if (!ref->has_authority()) dest.remove_userinfo();
  // The fragment is the reference's own, never the base's.
  if (!ref->has_fragment()) dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace nimbra::http::detail
