#include "http/fixture_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace nimbra::test {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string with_port(std::string text, std::uint16_t port) {
  const std::string p = std::to_string(port);
  for (std::size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at + p.size()))
    text.replace(at, 6, p);
  return text;
}

struct FixtureServer::State {
  std::vector<Reply> replies;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> server_names;
  std::thread thread;

  void record_request(std::string head) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(head));
  }

  template <class Stream>
  void serve(Stream& stream, tcp::socket& socket, const Reply* reply) {
    error_code ec;
    asio::streambuf buf;
    std::size_t n = asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    record_request(std::move(head));
    if (!reply) return;
    std::string bytes = with_port(reply->bytes, port);
    asio::write(stream, asio::buffer(bytes), ec);
    if (reply->end == Reply::End::reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // Sends close_notify, then waits for the client's answer or its close.
      if (reply->end == Reply::End::close_notify) stream.shutdown(ec);
    }
  }

  void run() {
    for (std::size_t i = 0;; ++i) {
      tcp::socket socket(io);
      error_code ec;
      acceptor.accept(socket, ec);
      if (stopping || ec) return;
      const Reply* reply = i < replies.size() ? &replies[i] : nullptr;
      if (!tls) {
        serve(socket, socket, reply);
      } else {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mutex);
          server_names.push_back(name ? name : "");
        }
        if (!ec) serve(stream, socket, reply);
      }
      // Closing without close_notify, as many servers do.
      socket.close(ec);
    }
  }
};

namespace {

void tls_check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("fixture TLS set-up: ") + what);
}

}  // namespace

FixtureServer::FixtureServer(std::vector<Reply> replies) : FixtureServer(std::move(replies), TlsOptions{}) {}

FixtureServer::FixtureServer(std::vector<Reply> replies, TlsOptions tls) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.replies = std::move(replies);
  if (!tls.cert_pem.empty()) {
    s.tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX* ctx = s.tls->native_handle();
    if (tls.security_level >= 0) SSL_CTX_set_security_level(ctx, tls.security_level);
    if (tls.min_version) tls_check(SSL_CTX_set_min_proto_version(ctx, tls.min_version), "min version");
    if (tls.max_version) tls_check(SSL_CTX_set_max_proto_version(ctx, tls.max_version), "max version");
    if (!tls.cipher_list.empty()) tls_check(SSL_CTX_set_cipher_list(ctx, tls.cipher_list.c_str()), "ciphers");
    s.tls->use_certificate_chain(asio::buffer(tls.cert_pem));
    s.tls->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(local.protocol());
  s.acceptor.bind(local);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.thread = std::thread([&s] { s.run(); });
}

FixtureServer::~FixtureServer() {
  State& s = *state_;
  s.stopping = true;
  // Wake the blocking accept with a connection of our own.
  {
    asio::io_context io;
    tcp::socket wake(io);
    error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port), ec);
    s.thread.join();
  }
}

std::uint16_t FixtureServer::port() const { return state_->port; }

std::string FixtureServer::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port) +
         std::string(path);
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FixtureServer::server_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->server_names;
}

}  // namespace nimbra::test
