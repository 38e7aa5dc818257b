#include "http/connection.hpp"

#include "http/connect.hpp"
#include "http/http.hpp"
#include "http/tls.hpp"
#include "platform/error_text.hpp"

#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace nimbra::http::detail {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string error_text(const error_code& ec) {
  // Socket and resolver errors from the OS read like every other I/O error
  // text of the program; Asio's own (end of stream, netdb) keep its words.
  if (ec.category() == boost::system::system_category())
    return platform::io_error_text(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

IoFailure io_failure(const error_code& ec) {
  IoFailure f;
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted)
    f.kind = IoFailure::Kind::connection_reset;
  else if (ec == asio::error::timed_out)
    f.kind = IoFailure::Kind::timed_out;
  f.text = error_text(ec);
  return f;
}

// The peer ended the stream: plainly, or (TLS) without close_notify, which
// many servers skip. A body framed by its length or by chunks knows whether
// it is whole; a body that runs until the close asks ended_cleanly().
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The socket under a TLS stream, read in large pieces. OpenSSL asks for
// one record (at most about 17 KiB) at a time; this hands it records from a
// buffer that one socket read fills with whatever has arrived, up to 512 KiB.
// A system call per 512 KiB instead of per record is what makes a download
// fast where each call is expensive (under Wine, a round trip to its server).
class BigReadSocket : public asio::buffered_read_stream<tcp::socket> {
 public:
  static constexpr std::size_t kBufferSize = 512 * 1024;
  // A connected socket and the io_context it belongs to.
  struct Connected {
    asio::io_context& io;
    tcp::socket socket;
  };
  explicit BigReadSocket(Connected&& c) : buffered_read_stream(c.io, kBufferSize) {
    next_layer() = std::move(c.socket);
  }
};

// A plain socket or a TLS stream over one; both read and write alike.
template <class Stream>
class StreamConnection final : public Connection {
 public:
  template <class... Args>
  explicit StreamConnection(std::shared_ptr<asio::io_context> io, Args&&... args)
      : io_(std::move(io)), stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  // Blocks until some bytes arrive, then takes as many more as are there
  // already, decrypted or waiting in the buffer, without waiting again. A
  // failure after some bytes is kept for the next read.
  std::expected<std::size_t, IoFailure> read_some(std::span<char> buf) override {
    if (pending_) return finish(*std::exchange(pending_, std::nullopt));
    std::size_t n = 0;
    do {
      error_code ec;
      n += stream_.read_some(asio::buffer(buf.data() + n, buf.size() - n), ec);
      if (ec) {
        if (n == 0) return finish(ec);
        pending_ = ec;
        break;
      }
    } while (n < buf.size() && ready());
    return n;
  }

  bool ended_cleanly() const override { return !truncated_; }

  // Whether a read would deliver bytes without waiting for the network.
  bool ready() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return false;  // one read already takes all that has arrived
    } else {
      if (SSL_pending(stream_.native_handle()) > 0) return true;
      // Buffered bytes, or bytes on their way: a record cut by the network
      // is completed by what is already arriving.
      error_code ec;
      return stream_.next_layer().in_avail() > 0 || stream_.lowest_layer().available(ec) > 0;
    }
  }

  std::expected<void, IoFailure> write_all(std::string_view bytes) override {
    error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return std::unexpected(io_failure(ec));
    return {};
  }

 private:
  std::expected<std::size_t, IoFailure> finish(const error_code& ec) {
    if (!is_end_of_stream(ec)) return std::unexpected(io_failure(ec));
    if (ec == asio::ssl::error::stream_truncated) truncated_ = true;
    return 0;
  }

  std::shared_ptr<asio::io_context> io_;  // first member: destroyed last
  Stream stream_;
  bool truncated_ = false;
  std::optional<error_code> pending_;
};

using PlainConnection = StreamConnection<tcp::socket>;
using TlsConnection = StreamConnection<asio::ssl::stream<BigReadSocket>>;

StepFailure connect_failure(std::string message, std::optional<std::string> cause) {
  return {TransportKind::connection, std::move(message), std::move(cause)};
}

std::string tls_error_text(SSL* ssl, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return error_text(ec);
}

}  // namespace

std::expected<std::unique_ptr<Connection>, StepFailure> open_connection(
    std::shared_ptr<asio::io_context> io, const Address& address) {
  const bool tls = address.scheme == "https";
  std::string server_name;
  if (tls) {
    auto name = tls_server_name(address);
    if (!name) return std::unexpected(StepFailure{TransportKind::name_resolution, name.error(), std::nullopt});
    if (*name) server_name = std::move(**name);
  }

  tcp::resolver resolver(*io);
  error_code ec;
  // No AI_ADDRCONFIG: a machine with loopback only must still resolve.
  auto endpoints = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::flags(), ec);
  if (ec)
    return std::unexpected(StepFailure{TransportKind::name_resolution,
                                        "resolve dns name '" + address.host + ":" + std::to_string(address.port) + "'",
                                        error_text(ec)});
  if (endpoints.empty())
    return std::unexpected(
        StepFailure{TransportKind::name_resolution, "No ip address for " + address.host, std::nullopt});

  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
  auto socket = connect_timed(*io, addresses, client_settings.connect_timeout);
  if (!socket) return std::unexpected(connect_failure("Connect error", error_text(socket.error())));
  socket->set_option(tcp::no_delay(true), ec);

  if (!tls) return std::make_unique<PlainConnection>(std::move(io), std::move(*socket));

  auto ctx = shared_tls_context();
  if (!ctx) return std::unexpected(connect_failure("tls connection init failed", ctx.error()));
  auto conn = std::make_unique<TlsConnection>(io, BigReadSocket::Connected{*io, std::move(*socket)}, **ctx);
  SSL* ssl = conn->stream().native_handle();
  // Fail closed: a connection whose name or address check could not be set
  // up would check only the chain, so it is never made.
  if (address.host_is_ip) {
    // An IP address is checked as an IP (iPAddress in the certificate) and
    // never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str()) != 1)
      return std::unexpected(connect_failure("tls connection init failed", "cannot check the server's IP address"));
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || SSL_set1_host(ssl, server_name.c_str()) != 1)
      return std::unexpected(connect_failure("tls connection init failed", "cannot check the server's host name"));
  }
  if (SSL_get_verify_mode(ssl) != SSL_VERIFY_PEER)
    return std::unexpected(connect_failure("tls connection init failed", "server certificate would not be checked"));
  conn->stream().handshake(asio::ssl::stream_base::client, ec);
  if (tls_inspection.after_handshake) tls_inspection.after_handshake(ssl, address.host, address.port, !ec);
  if (ec) return std::unexpected(connect_failure("tls connection init failed", tls_error_text(ssl, ec)));
  return conn;
}

}  // namespace nimbra::http::detail
