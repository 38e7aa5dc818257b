#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace nimbra::platform {

// Starts the program with its own quoted path as the whole command line,
// sharing our environment, current folder and standard handles, and waits
// for it without limit. Returns its exit code, or the I/O error text.
// `held`, when given, is the program's file kept locked by the caller: it is
// let go once the process exists (or could not be made), not before.
// The path a program is started by: its own, or, when that is too long for
// the system to start a program by (MAX_PATH characters or more on
// Windows), its short (8.3) path when the volume has short names.
[[nodiscard]] Path launch_path(const Path& program);

[[nodiscard]] std::expected<std::uint32_t, std::string> run_and_wait(const Path& program, LockedFile* held = nullptr);

}  // namespace nimbra::platform
