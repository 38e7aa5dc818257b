#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for tests. Connection i reads one
// request head, gets the bytes of replies[i] and is then closed (or reset);
// connections beyond the table are closed at once. It records the exact
// request heads it received.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::test {

struct Reply {
  // close: a TCP close (over TLS without close_notify, as many servers do);
  // close_notify: over TLS, the TLS close first; reset: a TCP reset.
  enum class End { close, close_notify, reset };
  Reply(std::string bytes_, End end_ = End::close) : bytes(std::move(bytes_)), end(end_) {}
  Reply(const char* bytes_) : bytes(bytes_) {}
  std::string bytes;  // "{port}" stands for the server's port
  End end = End::close;
};

struct TlsOptions {
  std::string cert_pem;  // leaf first, then intermediates
  std::string key_pem;
  int min_version = 0;  // TLS1_x_VERSION; 0: the library's default
  int max_version = 0;
  std::string cipher_list;  // TLS 1.2 and older; empty: the library's default
  int security_level = -1;  // -1: the library's default
};

class FixtureServer {
 public:
  explicit FixtureServer(std::vector<Reply> replies);
  FixtureServer(std::vector<Reply> replies, TlsOptions tls);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://..." followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The request heads received so far, in order, byte for byte.
  std::vector<std::string> requests() const;
  // The TLS server name each handshake carried ("" when none).
  std::vector<std::string> server_names() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Replaces each "{port}" in `text`.
std::string with_port(std::string text, std::uint16_t port);

}  // namespace nimbra::test
