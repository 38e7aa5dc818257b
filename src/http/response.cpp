/*
 * Builds the one-line failure text that reaches the console and looks up response header fields.
 * HttpError::text picks a layout by failure kind and runs every address through mask_password,
 * which finds the user information by character position rather than by parsing.
 */
#include "http/response.hpp"

#include "http/wire.hpp"
#include "text/ascii.hpp"

namespace nimbra::http {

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
  // Reached only by a value outside the listed kinds.
  return "Unknown Error";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // The first matching field wins; its value is trimmed of HTTP whitespace here, not when stored.
  const Header* h = detail::find_header(headers, name);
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
  // Parts join with ": " in the fixed order address, kind, message, cause; absent parts are
  // skipped.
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

}  // namespace nimbra::http
