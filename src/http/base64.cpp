#include "http/base64.hpp"

#include <openssl/evp.h>

namespace nimbra::http::detail {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a NUL after the text, hence the one byte more.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace nimbra::http::detail
