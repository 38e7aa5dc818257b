#pragma once
// One connection of a request chain: resolve, timed connect, TLS when the
// address is https. Reads and writes block without any time limit.
#include "http/address.hpp"
#include "http/http.hpp"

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

// One deadline across all of a host's addresses.
inline constexpr std::chrono::seconds kConnectTimeout = client_settings.connect_timeout;

class Connection {
 public:
  virtual ~Connection() = default;
  // 0 when the peer has closed the connection.
  virtual std::expected<std::size_t, IoFailure> read_some(std::span<char> buf) = 0;
  virtual std::expected<void, IoFailure> write_all(std::string_view bytes) = 0;
  // After read_some returned 0: whether the peer ended the stream so that
  // nobody else can have ended it for them. A TLS stream ends properly only
  // with the peer's close_notify; a bare TCP close on it may come from
  // anyone on the path. A plain connection has nothing better than the TCP
  // close.
  virtual bool ended_cleanly() const { return true; }
};

struct SetupFailure {
  TransportKind kind;
  std::string message;
  std::optional<std::string> cause;
};

// The io_context is the request chain's; the connection keeps it alive.
std::expected<std::unique_ptr<Connection>, SetupFailure> open_connection(
    std::shared_ptr<boost::asio::io_context> io, const Address& address);

}  // namespace nimbra::http::detail
