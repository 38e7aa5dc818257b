#pragma once
// The built-in root list, generated at build time from Mozilla's set (and,
// in test builds only, an extra PEM file). Never the system's store.
#include <cstddef>
#include <span>

namespace nimbra::http::detail {

struct RootCert {
  const char* der;
  std::size_t size;
};

std::span<const RootCert> builtin_roots();

}  // namespace nimbra::http::detail
