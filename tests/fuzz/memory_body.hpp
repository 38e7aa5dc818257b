#pragma once
// A response body from memory, delivered in the read sizes a simulated peer
// chooses, then its end or a failure.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "io/body_stream.hpp"

namespace nimbra::fuzz {

class MemoryBody final : public io::BodyStream {
 public:
  MemoryBody(std::string_view data, Pieces pieces, std::optional<io::IoFailure> failure = {})
      : data_(data), pieces_(pieces), failure_(std::move(failure)) {}

  std::expected<std::size_t, io::IoFailure> read(std::span<char> buf) override {
    if (next_ == data_.size()) {
      if (failure_) return std::unexpected(*failure_);
      return 0;
    }
    std::size_t n = std::min({pieces_.next(), buf.size(), data_.size() - next_});
    std::memcpy(buf.data(), data_.data() + next_, n);
    next_ += n;
    return n;
  }

 private:
  std::string_view data_;
  Pieces pieces_;
  std::optional<io::IoFailure> failure_;
  std::size_t next_ = 0;
};

}  // namespace nimbra::fuzz
