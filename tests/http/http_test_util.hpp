#pragma once
// Small helpers shared by the HTTP tests.
#include "http/http.hpp"

#include <zlib.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace nimbra::test {

struct BodyRead {
  std::string bytes;
  std::optional<http::IoFailure> failure;
};

// Reads the whole body, `step` bytes at a time, up to the first failure.
inline BodyRead read_body(http::BodyStream& body, std::size_t step = 7) {
  BodyRead out;
  std::string buf(step, '\0');
  while (true) {
    auto n = body.read(buf);
    if (!n) {
      out.failure = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

inline std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// The error of a request that must fail; empty text when it did not.
inline std::string error_text(std::string_view address) {
  auto r = http::http_get(address);
  return r ? std::string() : r.error().text();
}

}  // namespace nimbra::test
