#pragma once
// A stream of body bytes and how reading it fails: what the HTTP client
// hands out and what the JSON reader consumes, below both so that neither
// needs the other for it.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace nimbra::io {

// A failed read of a body.
struct IoFailure {
  enum class Kind { timed_out, connection_reset, unexpected_eof, invalid_data, other };
  Kind kind = Kind::other;
  std::string text;
};

// The decoded body of a response (de-chunked, gunzipped).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to buf.size() bytes; 0 means the body has ended.
  [[nodiscard]] virtual std::expected<std::size_t, IoFailure> read(std::span<char> buf) = 0;
};

}  // namespace nimbra::io
