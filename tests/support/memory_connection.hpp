#pragma once
// Connections to a scripted peer in memory, for the wire tables and the wire
// fuzzer: the request chain runs as it does over sockets, with the server's
// bytes delivered in reads of chosen sizes and an end of chosen kind.
#include "http/client.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::test {

// What a server sends, and how far the client has read it. It outlives the
// connection, which a body without content drops early.
struct ScriptedPeer {
  // close: a clean end; truncated: a TLS end without close_notify; reset: a
  // connection reset once the bytes are read.
  enum class End { close, truncated, reset };
  std::string data;
  End end = End::close;
  // The most each read may deliver; none: whatever the caller asks.
  struct Pieces {
    virtual ~Pieces() = default;
    virtual std::size_t next() = 0;
  };
  std::unique_ptr<Pieces> piece;
  std::size_t next = 0;  // bytes of data read so far
  std::string request;   // what the client wrote

  bool exhausted() const { return next == data.size(); }
};

inline constexpr std::string_view kScriptedResetText = "connection reset by the scripted peer";

class MemoryConnection final : public http::detail::Connection {
 public:
  explicit MemoryConnection(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}

  std::expected<std::size_t, http::IoFailure> read_some(std::span<char> buf) override {
    // A read into no room would look like the end of the stream.
    if (buf.empty()) return std::unexpected(http::IoFailure{http::IoFailure::Kind::other, "read with no room"});
    ScriptedPeer& p = *peer_;
    if (p.exhausted()) {
      if (p.end == ScriptedPeer::End::reset)
        return std::unexpected(
            http::IoFailure{http::IoFailure::Kind::connection_reset, std::string(kScriptedResetText)});
      return 0;
    }
    std::size_t n = std::min(buf.size(), p.data.size() - p.next);
    if (p.piece) n = std::min(n, std::max<std::size_t>(1, p.piece->next()));
    std::memcpy(buf.data(), p.data.data() + p.next, n);
    p.next += n;
    return n;
  }
  std::expected<void, http::IoFailure> write_all(std::string_view bytes) override {
    peer_->request.append(bytes);
    return {};
  }
  bool ended_cleanly() const override { return peer_->end != ScriptedPeer::End::truncated; }
  // All of the peer's bytes have arrived; only their reads are cut short.
  bool ready() override { return !peer_->exhausted(); }

 private:
  std::shared_ptr<ScriptedPeer> peer_;
};

// One scripted connection of a request chain.
struct Scripted {
  Scripted(std::string bytes_, std::vector<std::size_t> pieces_ = {},
           ScriptedPeer::End end_ = ScriptedPeer::End::close)
      : bytes(std::move(bytes_)), pieces(std::move(pieces_)), end(end_) {}
  Scripted(const char* bytes_) : Scripted(std::string(bytes_)) {}
  std::string bytes;
  std::vector<std::size_t> pieces;  // sizes of the first reads; then whatever the caller asks
  ScriptedPeer::End end;
};

class ListedPieces final : public ScriptedPeer::Pieces {
 public:
  explicit ListedPieces(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {}
  std::size_t next() override { return i_ < sizes_.size() ? sizes_[i_++] : static_cast<std::size_t>(-1); }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t i_ = 0;
};

inline std::shared_ptr<ScriptedPeer> peer_of(Scripted s) {
  auto peer = std::make_shared<ScriptedPeer>();
  peer->data = std::move(s.bytes);
  peer->end = s.end;
  if (!s.pieces.empty()) peer->piece = std::make_unique<ListedPieces>(std::move(s.pieces));
  return peer;
}

// The connections of one request chain, in order; one more than scripted
// fails to connect.
class ScriptedConnections final : public http::detail::ConnectionSource {
 public:
  explicit ScriptedConnections(std::vector<Scripted> connections) : left_(connections.begin(), connections.end()) {}
  std::expected<std::unique_ptr<http::detail::Connection>, http::detail::StepFailure> open(
      const http::detail::Address&) override {
    if (left_.empty())
      return std::unexpected(
          http::detail::StepFailure{http::TransportKind::connection, "Connect error", "no more scripted connections"});
    peers_.push_back(peer_of(std::move(left_.front())));
    left_.pop_front();
    return std::make_unique<MemoryConnection>(peers_.back());
  }
  const std::vector<std::shared_ptr<ScriptedPeer>>& peers() const { return peers_; }

 private:
  std::deque<Scripted> left_;
  std::vector<std::shared_ptr<ScriptedPeer>> peers_;
};

// A request chain over the scripted connections. `requests`, when given,
// collects what the client wrote on each.
inline std::expected<http::HttpResponse, http::HttpError> get_in_memory(std::string_view address,
                                                                       std::vector<Scripted> connections,
                                                                       std::vector<std::string>* requests = nullptr) {
  ScriptedConnections source(std::move(connections));
  auto r = http::detail::http_get_over(address, source);
  if (requests)
    for (const auto& p : source.peers()) requests->push_back(p->request);
  return r;
}

}  // namespace nimbra::test
