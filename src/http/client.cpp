#include "http/address.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/wire.hpp"
#include "text/ascii.hpp"

namespace nimbra::http {
namespace {
using namespace detail;

bool followed(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError transport(TransportKind kind, std::optional<std::string> message, std::optional<std::string> address,
                    std::optional<std::string> cause = std::nullopt) {
  return HttpError{TransportFailure{kind, std::move(message), std::move(address), std::move(cause)}};
}

}  // namespace

std::string_view kind_text(TransportKind kind) {
  switch (kind) {
    case TransportKind::bad_address: return "Bad URL";
    case TransportKind::unsupported_scheme: return "Unknown Scheme";
    case TransportKind::name_resolution: return "Dns Failed";
    case TransportKind::connection: return "Connection Failed";
    case TransportKind::too_many_redirects: return "Too Many Redirects";
    case TransportKind::bad_status: return "Bad Status";
    case TransportKind::bad_header: return "Bad Header";
    case TransportKind::io: return "Network Error";
    case TransportKind::insecure_redirect: return "Insecure Redirect";
  }
  return "Unknown Error";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const Header* h = find_header(headers, name);
  if (!h) return std::nullopt;
  return text::trim(h->value, text::http_whitespace);
}

std::string HttpError::text() const {
  if (const auto* status = std::get_if<StatusFailure>(&failure)) {
    const HttpResponse& r = status->response;
    std::string out = mask_password(r.final_address) + ": status code " + std::to_string(status->status);
    if (!r.history.empty()) out += " (redirected from " + mask_password(r.history.front()) + ")";
    return out;
  }
  const auto& t = std::get<TransportFailure>(failure);
  std::string out;
  if (t.address) out += mask_password(*t.address) + ": ";
  out += kind_text(t.kind);
  if (t.message) out += ": " + *t.message;
  if (t.cause) out += ": " + *t.cause;
  return out;
}

std::string mask_password(std::string_view address) {
  // Found by position rather than by parsing, so that text the parser
  // refuses (a broken Location, say) is masked too.
  std::size_t start = std::string_view::npos;
  std::size_t sep = address.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      address.substr(0, sep).find_first_of("/?#@") == std::string_view::npos)
    start = sep + 3;
  else if (address.starts_with("//"))
    start = 2;
  if (start == std::string_view::npos) return std::string(address);
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(address);
  return std::string(address.substr(0, start + colon + 1)) + "***" + std::string(address.substr(start + at));
}

std::expected<HttpResponse, HttpError> detail::http_get_over(std::string_view text, ConnectionSource& source) {
  auto parsed = parse_address(text);
  if (!parsed) return std::unexpected(transport(TransportKind::bad_address, "failed to parse URL: " + parsed.error(), {}));

  Address current = std::move(*parsed);
  std::vector<std::string> history;
  while (true) {
    if (!is_web_scheme(current.scheme))
      return std::unexpected(transport(TransportKind::unsupported_scheme, std::nullopt, current.text));

    auto connection = source.open(current);
    if (!connection) {
      StepFailure& f = connection.error();
      return std::unexpected(transport(f.kind, std::move(f.message), current.text, std::move(f.cause)));
    }
    auto reader = std::make_unique<Reader>(std::move(*connection));
    if (auto sent = reader->connection().write_all(request_head(current)); !sent)
      return std::unexpected(transport(TransportKind::io, std::nullopt, current.text, sent.error().text));
    auto head = read_response_head(*reader);
    if (!head) {
      StepFailure& f = head.error();
      return std::unexpected(transport(f.kind, std::move(f.message), current.text, std::move(f.cause)));
    }

    bool done = head->status < 300 || head->status > 399;
    if (!done) {
      // The limit is checked before the Location: after four redirects any
      // 3xx fails, with or without one.
      if (history.size() + 1 >= client_settings.redirect_limit)
        return std::unexpected(transport(TransportKind::too_many_redirects,
                                         "reached max redirects (" + std::to_string(client_settings.redirect_limit) + ")",
                                         current.text));
      const Header* location = find_header(head->headers, "location");
      if (location) {
        auto fail = [&] {
          return std::unexpected(transport(TransportKind::bad_address,
                                           "Bad redirection: " + mask_password(location->value), current.text));
        };
        auto resolved = resolve_location(current, location->value);
        if (!resolved) return fail();
        auto next = parse_address(*resolved);
        if (!next) return fail();
        if (followed(head->status)) {
          // A downgrade would let anyone on the path change what we fetch.
          if (current.scheme == "https" && next->scheme == "http")
            return std::unexpected(transport(TransportKind::insecure_redirect,
                                             "refused redirect from https to http: " + mask_password(next->text),
                                             current.text));
          history.push_back(std::move(current.text));
          current = std::move(*next);
          continue;
        }
      }
    }

    HttpResponse response;
    response.status = head->status;
    response.status_text = std::move(head->status_text);
    response.body = make_body(std::move(reader), *head);
    response.headers = std::move(head->headers);
    response.final_address = std::move(current.text);
    response.history = std::move(history);
    if (response.status >= 400) {
      std::uint16_t status = response.status;
      return std::unexpected(HttpError{StatusFailure{status, std::move(response)}});
    }
    return response;
  }
}

}  // namespace nimbra::http
