#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::platform {

// The variable's value as UTF-8; nullopt when it is unset or not valid
// Unicode.
std::optional<std::string> env_text(const char* name);

// The variable's value exactly as the environment holds it, as a native path
// string (wide on Windows); nullopt when unset. An empty value is set.
std::optional<std::filesystem::path::string_type> env_native(const char* name);

}  // namespace nimbra::platform
