// Fuzz entry point for the addresses servers give: an address as a document
// names it, and the Location of a redirect from there. Each is read, checked
// and shown by the functions the request chain uses, and then the chain
// itself runs over memory, so that its rules (schemes, no https to http, no
// credentials carried to another address, passwords masked) are held to what
// those functions say.
//
// Input layout:
//   byte 0    bits 0-2: the status of the first response when it carries the
//             Location (kStatuses)
//   the rest  the address, LF, the Location; without an LF the first
//             response is a 200 without a Location
#include "fuzz/fuzz_support.hpp"
#include "support/memory_connection.hpp"
#include "http/address.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/wire.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::http::detail {
namespace {

using fuzz::escaped;

constexpr std::uint16_t kStatuses[] = {301, 302, 303, 307, 308, 300, 304, 399};
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

bool followed(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Visible ASCII: no space, no controls, nothing outside ASCII.
bool is_visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string show(const Address& a) {
  std::string out = "{text " + escaped(a.text) + ", scheme " + escaped(a.scheme) + ", host " + escaped(a.host) +
                    (a.host_is_ip ? " (ip)" : "") + ", host field " + escaped(a.host_field) + ", port " +
                    std::to_string(a.port) + ", target " + escaped(a.target);
  if (a.credentials) out += ", credentials " + escaped(*a.credentials);
  return out + "}";
}

bool same(const Address& a, const Address& b) {
  return a.text == b.text && a.scheme == b.scheme && a.host == b.host && a.host_is_ip == b.host_is_ip &&
         a.host_field == b.host_field && a.port == b.port && a.target == b.target && a.credentials == b.credentials;
}

// Whether a URI reference names an authority with user information: after
// an optional scheme, "//" and an authority holding an "@".
bool names_user_information(std::string_view ref) {
  std::size_t start = 0;
  if (!ref.empty() && is_alpha(ref[0])) {
    std::size_t i = 1;
    while (i < ref.size() && (is_alpha(ref[i]) || is_digit(ref[i]) || ref[i] == '+' || ref[i] == '-' || ref[i] == '.'))
      ++i;
    if (i < ref.size() && ref[i] == ':') start = i + 1;
  }
  if (!ref.substr(start).starts_with("//")) return false;
  std::string_view authority = ref.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// The request head is CRLF-terminated lines of visible ASCII and spaces; the
// request line is exactly method, target and version.
void check_request_head(const Address& a, const std::string& what) {
  const std::string head = request_head(a);
  std::string w = what + "\nhead: " + escaped(head);
  FUZZ_CHECK(head.ends_with("\r\n\r\n"), w);
  std::string_view rest(head);
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos, w);
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  FUZZ_CHECK(lines.size() >= 3 && lines.back().empty(), w);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    FUZZ_CHECK(!line.empty() && line.front() != ' ', w);
    FUZZ_CHECK(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }), w);
  }
  FUZZ_CHECK(lines[0] == "GET " + a.target + " HTTP/1.1", w);
  FUZZ_CHECK(std::count(lines[0].begin(), lines[0].end(), ' ') == 2, w);
  FUZZ_CHECK(lines[1] == "Host: " + a.host_field, w);
}

// The name TLS sends and checks: the host less one trailing dot, made of
// dot-separated labels; an IP address is never sent as a name.
void check_server_name(const Address& a, const std::string& what) {
  auto name = tls_server_name(a);
  std::string w = what + "\nserver name: " + (name ? (*name ? escaped(**name) : "none") : "failure: " + name.error());
  if (a.host_is_ip) {
    FUZZ_CHECK(name && !*name, w);
    FUZZ_CHECK(std::all_of(a.host.begin(), a.host.end(),
                           [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':'; }),
               w);
    return;
  }
  if (!name) {
    FUZZ_CHECK(name.error() == "invalid TLS server name '" + a.host + "'", w);
    return;
  }
  FUZZ_CHECK(name->has_value(), w);
  const std::string& n = **name;
  FUZZ_CHECK(n == a.host || n + "." == a.host, w);
  FUZZ_CHECK(!n.empty() && n.size() <= 253, w);
  std::string_view rest = n;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    FUZZ_CHECK(!label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-', w);
    FUZZ_CHECK(std::all_of(label.begin(), label.end(),
                           [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }),
               w);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
}

// What parse_address gives is the one normalised form of the address: it
// reads back as itself, and each piece is fit for where it goes.
void check_address(const Address& a, const std::string& what) {
  std::string w = what + "\naddress: " + show(a);
  FUZZ_CHECK(is_visible(a.text), w);
  auto again = parse_address(a.text);
  FUZZ_CHECK(again && same(*again, a), w + "\nread again: " + (again ? show(*again) : again.error()));
  FUZZ_CHECK(!a.scheme.empty() && a.text.starts_with(a.scheme + ":"), w);
  FUZZ_CHECK(std::none_of(a.scheme.begin(), a.scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), w);
  if (!is_web_scheme(a.scheme)) return;
  // The resolver and OpenSSL take the host as a C string.
  FUZZ_CHECK(!a.host.empty() && a.host.find('\0') == std::string::npos, w);
  FUZZ_CHECK(a.target.starts_with('/') && is_visible(a.target) && a.target.find('#') == std::string::npos, w);
  FUZZ_CHECK(is_visible(a.host_field) && a.host_field.find_first_of("/?#@") == std::string::npos, w);
  check_request_head(a, w);
  check_server_name(a, w);
}

// mask_password hides the password and changes nothing else: the masked text
// reads as the same address with "***" for a password.
void check_masked(std::string_view text, const std::string& what) {
  const std::string masked = mask_password(text);
  auto a = parse_address(text);
  if (!a) return;
  std::string w = what + "\naddress: " + escaped(text) + "\nmasked: " + escaped(masked);
  auto view = boost::urls::parse_uri(a->text);
  FUZZ_CHECK(view.has_value(), w);
  if (!view->has_password() || view->encoded_password().empty()) {
    // Masking goes by position, so that text the parser refuses is masked
    // too; it may take more for a password than the parser does, but never
    // touches text without an "@".
    FUZZ_CHECK(masked == text || text.find('@') != std::string_view::npos, w);
    return;
  }
  auto m = parse_address(masked);
  FUZZ_CHECK(m, w);
  w += "\nmasked reads as " + show(*m);
  auto masked_view = boost::urls::parse_uri(m->text);
  FUZZ_CHECK(masked_view.has_value(), w);
  FUZZ_CHECK(masked_view->encoded_password() == "***" && masked_view->encoded_user() == view->encoded_user(), w);
  FUZZ_CHECK(masked_view->scheme() == view->scheme() &&
                 masked_view->encoded_host_and_port() == view->encoded_host_and_port() &&
                 masked_view->encoded_path() == view->encoded_path() &&
                 masked_view->encoded_query() == view->encoded_query() &&
                 masked_view->encoded_fragment() == view->encoded_fragment(),
             w);
  if (is_web_scheme(a->scheme))
    FUZZ_CHECK(m->credentials == std::string(view->user()) + ":***" && m->host == a->host && m->port == a->port &&
                   m->target == a->target,
               w);
}

void check_location(const Address& base, std::string_view location, const std::string& what) {
  auto resolved = resolve_location(base, location);
  auto direct = parse_address(location);
  std::string w = what + "\nresolved: " + (resolved ? escaped(*resolved) : "none");
  check_masked(location, w);
  // An address is a URI reference that resolves to itself.
  FUZZ_CHECK(resolved || !direct, w);
  if (!resolved) return;
  // The fragment is the Location's own, never the base's.
  FUZZ_CHECK((resolved->find('#') != std::string::npos) == (location.find('#') != std::string_view::npos), w);
  auto next = parse_address(*resolved);
  FUZZ_CHECK(next || next.error() != "relative URL without a base", w + "\nread: " + next.error());
  if (!next) return;
  check_address(*next, w);
  // Credentials go only where the Location itself names them.
  FUZZ_CHECK(!next->credentials || names_user_information(location), w + "\nread: " + show(*next));
  if (direct) FUZZ_CHECK(next->text == direct->text, w + "\nread: " + show(*next) + "\nas an address: " + show(*direct));
}

// Connections in memory that remember the address each was opened for.
class Recorder final : public ConnectionSource {
 public:
  explicit Recorder(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  std::expected<std::unique_ptr<Connection>, StepFailure> open(const Address& address) override {
    opened.push_back(address);
    if (peers.size() == replies_.size())
      return std::unexpected(StepFailure{TransportKind::connection, "Connect error", "no more replies"});
    peers.push_back(test::peer_of(test::Scripted(replies_[peers.size()])));
    return std::make_unique<test::MemoryConnection>(peers.back());
  }
  std::vector<Address> opened;
  std::vector<std::shared_ptr<test::ScriptedPeer>> peers;

 private:
  std::vector<std::string> replies_;
};

std::string show(const std::expected<HttpResponse, HttpError>& r) {
  if (!r) return "error: " + escaped(r.error().text());
  std::string out = "status " + std::to_string(r->status) + " at " + escaped(r->final_address) + ", from";
  for (const auto& h : r->history) out += " " + escaped(h);
  return out;
}

// The chain for `text`, whose first response carries `location` (when
// given): every address it opens, every failure it reports, and every
// address it shows follow from the functions checked above.
void check_chain(std::string_view text, const std::expected<Address, std::string>& first,
                 const std::optional<std::string_view>& location, std::uint16_t status, const std::string& what) {
  std::vector<std::string> replies;
  if (location)
    replies.push_back("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + std::string(*location) +
                      "\r\nContent-Length: 0\r\n\r\n");
  replies.emplace_back(kOk);
  Recorder source(replies);
  auto r = http_get_over(text, source);
  std::string w = what + "\nstatus " + std::to_string(status) + "\nchain: " + show(r);
  for (const auto& a : source.opened) w += "\nopened " + show(a);

  auto failed_with = [&](TransportKind kind, std::optional<std::string> message, std::optional<std::string> address,
                         std::size_t opened) {
    FUZZ_CHECK(!r, w);
    const auto* t = std::get_if<TransportFailure>(&r.error().failure);
    FUZZ_CHECK(t && t->kind == kind && t->message == message && t->address == address && !t->cause,
               w + "\nexpected message: " + escaped(message.value_or("none")));
    FUZZ_CHECK(source.opened.size() == opened, w);
  };
  auto answered = [&](std::uint16_t code, const std::string& final_address, std::vector<std::string> history) {
    FUZZ_CHECK(r && r->status == code && r->final_address == final_address && r->history == history, w);
  };

  if (!first) return failed_with(TransportKind::bad_address, "failed to parse URL: " + first.error(), std::nullopt, 0);
  if (!is_web_scheme(first->scheme)) return failed_with(TransportKind::unsupported_scheme, std::nullopt, first->text, 0);
  FUZZ_CHECK(!source.opened.empty() && same(source.opened[0], *first), w);
  FUZZ_CHECK(source.peers[0]->request == request_head(*first), w);
  if (!location) return answered(200, first->text, {});

  // The wire hands the value on without white space around it.
  std::string_view value = *location;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto resolved = resolve_location(*first, value);
  std::expected<Address, std::string> next = std::unexpected(std::string("unresolved"));
  if (resolved) next = parse_address(*resolved);
  if (!next) return failed_with(TransportKind::bad_address, "Bad redirection: " + mask_password(value), first->text, 1);
  if (!followed(status)) {
    FUZZ_CHECK(source.opened.size() == 1, w);
    return answered(status, first->text, {});
  }
  if (first->scheme == "https" && next->scheme == "http")
    return failed_with(TransportKind::insecure_redirect, "refused redirect from https to http: " + mask_password(next->text),
                       first->text, 1);
  if (!is_web_scheme(next->scheme)) return failed_with(TransportKind::unsupported_scheme, std::nullopt, next->text, 1);
  FUZZ_CHECK(source.opened.size() == 2 && same(source.opened[1], *next), w);
  FUZZ_CHECK(source.peers[1]->request == request_head(*next), w);
  answered(200, next->text, {first->text});
}

// A header field value the wire reader takes.
bool fits_a_field(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 || c == '\t') && u != 0x7F;
  });
}

}  // namespace
}  // namespace nimbra::http::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra::http::detail;
  if (size < 1) return 0;
  const std::uint16_t status = kStatuses[data[0] & 7];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lf = rest.find('\n');
  const std::string_view text = rest.substr(0, lf);
  std::optional<std::string_view> location;
  if (lf != std::string_view::npos) location = rest.substr(lf + 1);

  std::string what = "address: " + escaped(text);
  if (location) what += "\nlocation: " + escaped(*location);
  auto first = parse_address(text);
  check_masked(text, what);
  if (first) {
    check_address(*first, what);
    if (location) check_location(*first, *location, what);
  } else {
    FUZZ_CHECK(!first.error().empty(), what);
  }
  if (!location || fits_a_field(*location)) check_chain(text, first, location, status, what);
  return 0;
}
