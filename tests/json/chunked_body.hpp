#pragma once
// A response body served from memory in pieces of a chosen size, so that
// tests can split a document at every possible byte.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "io/body_stream.hpp"

namespace nimbra::io::test {

class ChunkedBody final : public BodyStream {
 public:
  ChunkedBody(std::string data, std::size_t piece, std::optional<IoFailure> failure = {})
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}

  std::expected<std::size_t, IoFailure> read(std::span<char> buf) override {
    if (next_ < data_.size()) {
      std::size_t n = std::min({piece_, buf.size(), data_.size() - next_});
      std::memcpy(buf.data(), data_.data() + next_, n);
      next_ += n;
      return n;
    }
    if (failure_) return std::unexpected(*failure_);
    ended_ = true;
    return 0;
  }

  // The reader went on until the body reported its end.
  bool ended() const { return ended_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<IoFailure> failure_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace nimbra::io::test
