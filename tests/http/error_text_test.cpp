#include "http/http.hpp"

#include <gtest/gtest.h>

namespace nimbra::http {
namespace {

HttpError status_failure(std::uint16_t code, std::string final_address, std::vector<std::string> history) {
  HttpResponse r;
  r.status = code;
  r.final_address = std::move(final_address);
  r.history = std::move(history);
  return HttpError{StatusFailure{code, std::move(r)}};
}

HttpError transport(TransportKind kind, std::optional<std::string> message, std::optional<std::string> address,
                    std::optional<std::string> cause) {
  return HttpError{TransportFailure{kind, std::move(message), std::move(address), std::move(cause)}};
}

TEST(HttpErrorText, Renderings) {
  struct Case {
    HttpError error;
    const char* text;
  } cases[] = {
      {status_failure(404, "https://example.com/a", {}), "https://example.com/a: status code 404"},
      {status_failure(404, "https://example.com/b", {"https://example.com/a", "https://example.com/m"}),
       "https://example.com/b: status code 404 (redirected from https://example.com/a)"},
      {status_failure(500, "https://u:secret@example.com/b", {"https://u:pw@example.com/a"}),
       "https://u:***@example.com/b: status code 500 (redirected from https://u:***@example.com/a)"},
      {transport(TransportKind::too_many_redirects, "reached max redirects (5)", "https://example.com/e",
                 std::nullopt),
       "https://example.com/e: Too Many Redirects: reached max redirects (5)"},
      {transport(TransportKind::bad_address, "failed to parse URL: empty host", std::nullopt, std::nullopt),
       "Bad URL: failed to parse URL: empty host"},
      {transport(TransportKind::unsupported_scheme, std::nullopt, "ftp://example.com/", std::nullopt),
       "ftp://example.com/: Unknown Scheme"},
      {transport(TransportKind::io, std::nullopt, "http://example.com/", "Unexpected EOF"),
       "http://example.com/: Network Error: Unexpected EOF"},
      {transport(TransportKind::connection, "Connect error", "https://u:pw@example.com/", "refused"),
       "https://u:***@example.com/: Connection Failed: Connect error: refused"},
      {transport(TransportKind::name_resolution, "resolve dns name 'x.invalid:443'", "https://x.invalid/",
                 "not found"),
       "https://x.invalid/: Dns Failed: resolve dns name 'x.invalid:443': not found"},
      {transport(TransportKind::bad_status, std::nullopt, "http://example.com/", std::nullopt),
       "http://example.com/: Bad Status"},
      {transport(TransportKind::bad_header, "more than 100 header fields in response", "http://example.com/",
                 std::nullopt),
       "http://example.com/: Bad Header: more than 100 header fields in response"},
      {transport(TransportKind::insecure_redirect, "refused redirect from https to http: http://example.com/",
                 "https://example.com/", std::nullopt),
       "https://example.com/: Insecure Redirect: refused redirect from https to http: http://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(HttpErrorText, MaskPassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@example.com/a?b#c", "https://user:***@example.com/a?b#c"},
      {"https://user:secret@example.com", "https://user:***@example.com"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"https://user:@example.com/", "https://user:@example.com/"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"https://u:p@ss@example.com/", "https://u:***@example.com/"},  // the last @ ends the user information
      {"HTTP://u:p@example.com:8443/", "HTTP://u:***@example.com:8443/"},
      {"//u:p@example.com/x", "//u:***@example.com/x"},
      {"https://u:p@exa mple.com/", "https://u:***@exa mple.com/"},  // does not parse, still masked
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_password(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nimbra::http
