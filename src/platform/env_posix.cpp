/*
 * Reads environment variables through getenv, either as checked UTF-8 or as the raw native bytes.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "text/utf.hpp"

namespace nimbra::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as absent here, while env_native takes it as it is.
  if (!v || !utf::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path::string_type> env_native(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::filesystem::path::string_type(v);
}

}  // namespace nimbra::platform
