#pragma once
// One connection of a request chain: resolve, timed connect, TLS when the
// address is https. Reads and writes block without any time limit.
#include "http/address.hpp"
#include "http/response.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace nimbra::http::detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // 0 when the peer has closed the connection.
  [[nodiscard]] virtual std::expected<std::size_t, IoFailure> read_some(std::span<char> buf) = 0;
  [[nodiscard]] virtual std::expected<void, IoFailure> write_all(std::string_view bytes) = 0;
  // After read_some returned 0: whether the peer ended the stream so that
  // nobody else can have ended it for them. A TLS stream ends properly only
  // with the peer's close_notify; a bare TCP close on it may come from
  // anyone on the path. A plain connection has nothing better than the TCP
  // close.
  virtual bool ended_cleanly() const { return true; }
  // Whether a read would deliver bytes without waiting for the peer.
  virtual bool ready() { return false; }
};

// A failed step of a request below the client (connection set-up, response
// head): the client adds the address and makes it a TransportFailure.
struct StepFailure {
  TransportKind kind;
  std::optional<std::string> message;
  std::optional<std::string> cause;
};

// Where a request chain gets its connections: sockets for http_get, memory
// for tests.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Connection>, StepFailure> open(const Address& address) = 0;
};

// The io_context is the request chain's; the connection keeps it alive.
[[nodiscard]] std::expected<std::unique_ptr<Connection>, StepFailure> open_connection(
    std::shared_ptr<boost::asio::io_context> io, const Address& address);

}  // namespace nimbra::http::detail
