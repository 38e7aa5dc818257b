#pragma once
// Our HTTP/1.1 wire code: the request head, the response head with its
// limits, and the body framing and decoding.
#include "http/address.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::http::detail {

// The exact bytes of a GET for the address.
std::string request_head(const Address& address);

// Buffered reads from a connection, shared by the head and the body.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Connection> connection);

  enum class LineError { eof, too_long, io };
  struct LineFailure {
    LineError error;
    IoFailure io;  // for LineError::io
  };
  // One line without its LF (and the CR before it); at most `limit` bytes.
  [[nodiscard]] std::expected<std::string, LineFailure> read_line(std::size_t limit);
  // Buffered bytes first, then the connection. 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, IoFailure> read_some(std::span<char> buf);
  // Whether read_some would deliver bytes without waiting for the peer.
  bool ready() { return pos_ < end_ || connection_->ready(); }

  Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<Header> headers;
};


// Parsers of single head lines, without the line ending.
[[nodiscard]] std::expected<ResponseHead, std::string> parse_status_line(std::string_view line);
[[nodiscard]] std::expected<Header, std::string> parse_header_line(std::string_view line);

[[nodiscard]] std::expected<ResponseHead, StepFailure> read_response_head(Reader& reader);

// The value of a Content-Length field read as a size: one or more ASCII
// digits that fit 64 bits, nothing else (no sign, blank or list). Its two
// readers differ only around it: the framing (make_body) reads the first
// field and, when that value is no such number, ignores it and reads the
// body until the close; the progress total (parse_total_length) also takes
// one "+" before the digits and otherwise shows no total.
[[nodiscard]] std::optional<std::uint64_t> content_length_value(std::string_view value);

// First field of that name, case ignored.
const Header* find_header(const std::vector<Header>& headers, std::string_view name);

// Frames the body (chunked, length, until close) and decodes gzip; for a
// gzip body the Content-Encoding and Content-Length fields leave `head`.
std::unique_ptr<BodyStream> make_body(std::unique_ptr<Reader> reader, ResponseHead& head);

}  // namespace nimbra::http::detail
