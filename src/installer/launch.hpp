#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace nimbra::installer {

// "Some(N)" with the exit code read as a signed 32-bit number.
std::string exit_code_text(std::uint32_t code);

// Starts the installer with no arguments, sharing our console, waits for it
// and reports how it ended. A non-zero exit code is no failure. The file
// stays locked until the installer's process exists.
[[nodiscard]] std::expected<void, std::string> launch_installer(platform::LockedFile installer);

}  // namespace nimbra::installer
