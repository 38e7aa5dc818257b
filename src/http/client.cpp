/*
 * Runs one GET through a ConnectionSource and follows redirects until a final answer. Each round
 * parses nothing new: it opens a connection for the current Address, sends the request head, reads
 * the response head, and then either moves to the Location or builds the HttpResponse around a
 * body reader. The current address and the history of earlier addresses are the loop's only state.
 * A status of 400 or more comes back as a StatusFailure that still carries the response; every
 * other failure is wrapped as a TransportFailure naming the address it happened at.
 */
#include "http/client.hpp"

#include "http/address.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/wire.hpp"

namespace nimbra::http::detail {
namespace {

// Only these five statuses move to the Location; any other 3xx, such as 300 or 304, is returned as
// the response.
bool followed(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError transport(TransportKind kind, std::optional<std::string> message, std::optional<std::string> address,
                    std::optional<std::string> cause = std::nullopt) {
  return HttpError{TransportFailure{kind, std::move(message), std::move(address), std::move(cause)}};
}

}  // namespace

std::expected<HttpResponse, HttpError> http_get_over(std::string_view text, ConnectionSource& source) {
  auto parsed = parse_address(text);
  if (!parsed) return std::unexpected(transport(TransportKind::bad_address, "failed to parse URL: " + parsed.error(), {}));

  Address current = std::move(*parsed);
  std::vector<std::string> history;
  while (true) {
    if (!is_web_scheme(current.scheme))
      return std::unexpected(transport(TransportKind::unsupported_scheme, std::nullopt, current.text));

    // Each round opens a new connection for the current address, so nothing from an earlier hop is
    // reused.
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
      // A 3xx without a Location, or one whose status is not followed, falls through and is
      // returned like any other response below 400.
      const Header* location = find_header(head->headers, "location");
      if (location) {
        auto fail = [&] {
          return std::unexpected(transport(TransportKind::bad_address,
                                           "Bad redirection: " + mask_password(location->value), current.text));
        };
        // The resolved text is parsed again so that the next address is normalised exactly like
        // the first; either step failing gives bad_address, with any password in the value masked.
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
          // History keeps the earlier addresses in order; the last one reached goes to
          // final_address instead.
          history.push_back(std::move(current.text));
          current = std::move(*next);
          continue;
        }
      }
    }

    HttpResponse response;
    response.status = head->status;
    response.status_text = std::move(head->status_text);
    // make_body is called while the head still holds its headers, before they are moved into the
    // response; the reader, and with it the connection, passes to the body.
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

}  // namespace nimbra::http::detail
