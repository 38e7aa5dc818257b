#pragma once
// What a GET gives back: the response with its decoded body, or the failure
// with its one-line text. No sockets here, so that the request chain builds
// and runs over memory too.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/body_stream.hpp"

namespace nimbra::http {

struct Header {
  std::string name;
  std::string value;
};

// The body a response carries and how reading it fails (io/, below json/).
using io::BodyStream;
using io::IoFailure;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<Header> headers;
  std::string final_address;         // normalised
  std::vector<std::string> history;  // addresses redirected from, oldest first
  std::unique_ptr<BodyStream> body;

  // First field of that name, case ignored, value trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class TransportKind {
  bad_address,
  unsupported_scheme,
  name_resolution,
  connection,
  too_many_redirects,
  bad_status,
  bad_header,
  io,
  insecure_redirect,
};

// "Bad URL", "Unknown Scheme", "Dns Failed", ...
std::string_view kind_text(TransportKind kind);

struct StatusFailure {
  std::uint16_t status = 0;
  HttpResponse response;
};

struct TransportFailure {
  TransportKind kind;
  std::optional<std::string> message;
  std::optional<std::string> address;  // normalised, when it could be parsed
  std::optional<std::string> cause;
};

struct HttpError {
  std::variant<StatusFailure, TransportFailure> failure;
  // One line; a password in an address is shown as ***.
  std::string text() const;
};

// The address for messages that reach the console: a password in its user
// information replaced by ***. Found by position, so text that does not
// parse as an address is masked too; text without user information is
// returned as is.
std::string mask_password(std::string_view address);

}  // namespace nimbra::http
