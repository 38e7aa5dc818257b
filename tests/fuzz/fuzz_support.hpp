#pragma once
// Shared pieces of the fuzz entry points: a check that stops the run with a
// readable reason, bytes shown readably in that reason, and the read sizes a
// simulated peer delivers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace nimbra::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// `detail` is only built when the check fails.
#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::nimbra::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Printable ASCII as it is, every other byte (and the backslash) as \xNN;
// beyond `limit` bytes only the length is given.
inline std::string escaped(std::string_view bytes, std::size_t limit = 400) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// The sizes of successive reads, so that one input is tried with its bytes
// split in many ways: 0 gives whole reads, 1 to 15 a fixed size, anything
// else a pseudo-random series of sizes from 1 up to a span the mode picks.
class Pieces {
 public:
  explicit Pieces(std::uint32_t mode) : mode_(mode), state_(mode * 2654435761u | 1u) {}

  std::size_t next() {
    if (mode_ == 0) return std::numeric_limits<std::size_t>::max();
    if (mode_ < 16) return mode_;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    std::size_t span = std::size_t{2} << (mode_ % 8);  // 2 to 256
    return 1 + state_ % span;
  }

 private:
  std::uint32_t mode_;
  std::uint32_t state_;
};

}  // namespace nimbra::fuzz
