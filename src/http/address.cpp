#include "http/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "text/ascii.hpp"

namespace nimbra::http::detail {
namespace urls = boost::urls;
namespace ascii = nimbra::text;

namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string non_ascii_host(std::string_view host) {
  return "host names outside ASCII are not supported: " + std::string(host);
}

bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool has_non_ascii(std::string_view s) { return !ascii::is_ascii(s); }

// Escapes what the URI grammar has no place for, as a browser does when it
// reads an address. Browsers escape controls, space, DEL and non-ASCII (as
// UTF-8) everywhere, and besides
//   path:     " # < > ? ` { } ^
//   query:    " # < > (and ' in http and https)
//   fragment: " < > `
// and send the rest of the printable ASCII as it is. Boost.URL parses by
// RFC 3986 and refuses more, so in all three we keep exactly its pchar, "/"
// and "?" ("?" cannot occur in a path: it starts the query) and escape
// every other byte: also '[', ']', '|', '\' (which browsers turn into "/"
// in http and https paths), '{', '}', '^', '`' in query and fragment, and
// a second '#' in the fragment. Servers decode these escapes alike. A "'"
// in the query stays: the grammar allows it. Valid escapes stay as
// written; a "%" without two hex digits becomes "%25". Escaping twice
// gives the same text.
void escape_component(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = ascii::is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
                ascii::is_percent_escape(s, i);
    if (keep)
      out += c;
    else
      ascii::append_percent_escape(out, static_cast<unsigned char>(c));
  }
}

// Splits a URI reference into its parts as RFC 3986 (appendix B) does and
// escapes its path, query and fragment. The authority is left alone, but a
// host outside ASCII is refused: it would need IDNA, which we do not have.
std::expected<std::string, std::string> escape_reference(std::string_view text) {
  std::size_t start = 0;
  if (!text.empty() && ascii::is_alpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() && (ascii::is_alnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
      ++i;
    if (i < text.size() && text[i] == ':') start = i + 1;
  }
  if (text.substr(start).starts_with("//")) {
    std::size_t end = text.find_first_of("/?#", start + 2);
    if (end == std::string_view::npos) end = text.size();
    std::string_view host = text.substr(start + 2, end - start - 2);
    host.remove_prefix(host.rfind('@') + 1);  // npos + 1 == 0: no user information
    if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
    if (has_non_ascii(host)) return std::unexpected(non_ascii_host(host));
    start = end;
  }
  std::string out(text.substr(0, start));
  out.reserve(text.size() + text.size() / 2);
  std::string_view rest = text.substr(start);
  std::size_t hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);
  std::size_t question = before_fragment.find('?');
  escape_component(out, before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    out += '?';
    escape_component(out, before_fragment.substr(question + 1));
  }
  if (hash != std::string_view::npos) {
    out += '#';
    escape_component(out, rest.substr(hash + 1));
  }
  return out;
}

// Percent-encoding normalisation: escapes of unreserved characters are
// decoded, other escapes get upper-case hex. Escapes of reserved characters
// stay escaped, because decoding them would change what the address says
// ("%2F" is not a path separator, "%26" not a query separator); Boost.URL
// 1.81's normalize() decodes them. An escaped "." in a path stays escaped
// too, so that an encoded "%2E%2E" segment cannot act as "..".
std::string normalise_escapes(std::string_view s, bool keep_dot) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii::is_percent_escape(s, i)) {
      auto c = static_cast<unsigned char>(ascii::hex_value(s[i + 1]) * 16 + ascii::hex_value(s[i + 2]));
      if (ascii::is_unreserved(static_cast<char>(c)) && !(keep_dot && c == '.'))
        out += static_cast<char>(c);
      else
        ascii::append_percent_escape(out, c);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Removes "." and ".." segments (literal ones only), as for resolving a
// reference; ".." above the root goes away.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  auto pop = [&out] {
    std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t end = in.find('/', in.front() == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = in.size();
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

// Boost.URL 1.81 ends a port at its first non-digit and takes the rest of
// the authority for the path: "http://x:y.example/" would be host "x" with
// the path "y.example/", shown as "http://xy.example/" once the empty port
// goes. After an authority the grammar allows only an empty path or one
// starting with "/".
bool path_follows_authority(urls::url_view u) {
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().starts_with('/');
}

// The URL with its path replaced by an encoded one. Boost.URL 1.81's
// set_encoded_path() puts "/." before a path that starts with "//" even
// after an authority, where nothing needs it, so that "http://h//x/./y"
// asked for "/.//x/y"; and it turns "/" into "/./". So the text is put
// together and read again instead.
std::expected<void, std::string> with_path(urls::url& u, std::string_view path) {
  std::string text(u.scheme());
  text += ':';
  if (u.has_authority()) {
    text += "//";
    text += u.encoded_authority();
  } else if (path.starts_with("//")) {
    text += "/.";  // or the path would read as an authority
  }
  text += path;
  if (u.has_query()) {
    text += '?';
    text += u.encoded_query();
  }
  if (u.has_fragment()) {
    text += '#';
    text += u.encoded_fragment();
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid URL syntax");
  u = urls::url(*parsed);
  return {};
}

// Brings a parsed URL into the one form used for requests, history and
// messages, so that equal addresses read the same.
std::expected<void, std::string> normalise(urls::url& u) {
  u.normalize_scheme();
  u.normalize_authority();
  std::string path = remove_dot_segments(normalise_escapes(u.encoded_path(), true));
  if (path != u.encoded_path()) {
    if (auto replaced = with_path(u, path); !replaced) return std::unexpected(replaced.error());
  }
  if (u.has_query()) u.set_encoded_query(normalise_escapes(u.encoded_query(), false));
  if (!is_web_scheme(u.scheme())) return {};
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("empty host");
  if (u.host_type() == urls::host_type::ipvfuture) return std::unexpected("invalid IPv6 address");
  // Escaped bytes of a name are its UTF-8 all the same.
  if (u.host_type() == urls::host_type::name && has_non_ascii(u.host_name()))
    return std::unexpected(non_ascii_host(u.host_name()));
  // The resolver takes the name as a C string: an escaped NUL would cut it
  // short ("localhost%00.example"), and the request would go elsewhere than
  // the address says. No other control belongs in a name either.
  if (u.host_type() == urls::host_type::name) {
    std::string name = u.host_name();
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      return std::unexpected("invalid host name");
  }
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
  return {};
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
  auto escaped = escape_reference(text);
  if (!escaped) return std::unexpected(escaped.error());
  auto parsed = urls::parse_uri(*escaped);
  if (!parsed) {
    if (urls::parse_relative_ref(*escaped)) return std::unexpected("relative URL without a base");
    return std::unexpected("invalid URL syntax");
  }
  if (!path_follows_authority(*parsed)) return std::unexpected("invalid URL syntax");
  urls::url u(*parsed);
  if (auto ok = normalise(u); !ok) return std::unexpected(ok.error());
  // The address is what its normalised text says, as history and redirects
  // read it again: decoding can change what the text is. "%37.0.0.1" is a
  // name, "7.0.0.1" an IPv4 address; "12%2E7.0.0.1" is a name, but in
  // "12.7.0.0.1" Boost.URL finds the IPv4 address 12.7.0.0 and a path ".1"
  // (a browser refuses it too).
  auto again = urls::parse_uri(u.buffer());
  if (!again || !path_follows_authority(*again)) return std::unexpected("invalid URL syntax");
  u = urls::url(*again);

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
  auto escaped = escape_reference(location);
  if (!escaped) return std::nullopt;
  auto ref = urls::parse_uri_reference(*escaped);
  if (!ref || !path_follows_authority(*ref)) return std::nullopt;
  auto base_url = urls::parse_uri(base.text);
  if (!base_url) return std::nullopt;
  // Resolved as RFC 3986 (5.2.2) says, but with our own removal of dot
  // segments: Boost.URL 1.81's resolve() takes some escapes for dots and
  // slashes, so that "..%2F" climbed a level and the target differed from
  // the same Location read as an address.
  const bool own_authority = ref->has_scheme() || ref->has_authority();
  std::string out(ref->has_scheme() ? ref->scheme() : base_url->scheme());
  out += ':';
  bool authority = false;
  if (ref->has_authority()) {
    out += "//";
    out += ref->encoded_authority();
    authority = true;
  } else if (!ref->has_scheme() && base_url->has_authority()) {
    // The base's credentials must not travel with a reference that does
    // not name its own authority.
    out += "//";
    out += base_url->encoded_host_and_port();
    authority = true;
  }
  std::string_view ref_path = ref->encoded_path();
  std::string path;
  std::optional<std::string_view> query;
  if (ref->has_query()) query = ref->encoded_query();
  if (own_authority || ref_path.starts_with('/')) {
    path = remove_dot_segments(ref_path);
  } else if (ref_path.empty()) {
    path = base_url->encoded_path();
    if (!query && base_url->has_query()) query = base_url->encoded_query();
  } else {
    std::string_view base_path = base_url->encoded_path();
    std::string merged = authority && base_path.empty() ? "/" : std::string(base_path.substr(0, base_path.rfind('/') + 1));
    merged += ref_path;
    path = remove_dot_segments(merged);
  }
  // Without an authority, a path starting "//" would read as one.
  if (!authority && path.starts_with("//")) path.insert(0, "/.");
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  // The fragment is the reference's own, never the base's.
  if (ref->has_fragment()) {
    out += '#';
    out += ref->encoded_fragment();
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> tls_server_name(const Address& address) {
  if (address.host_is_ip) return std::nullopt;
  std::string name = address.host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!valid_server_name(name)) return std::unexpected("invalid TLS server name '" + address.host + "'");
  return name;
}

bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!ascii::is_alnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace nimbra::http::detail
