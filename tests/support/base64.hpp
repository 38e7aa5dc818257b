#pragma once
// Base64 (standard alphabet, padded) for building test inputs, by OpenSSL,
// which the tests link anyway: minisign keys and signatures come base64-
// encoded, and the tests make their own encoded forms.
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace nimbra::test {

inline std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace nimbra::test
