#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace nimbra::platform {

// The path a program is started by: its own, or, when that is too long for
// the system to start a program by (MAX_PATH characters or more on
// Windows), its short (8.3) path when the volume has short names.
[[nodiscard]] Path launch_path(const Path& program);

// Starts the program with its own quoted path as the whole command line,
// sharing our environment, current folder and standard handles, and waits
// for it without limit. Returns its exit code, or the I/O error text; when
// the program cannot be started, a message with a place for the file (see
// file_error_text) names `program` as given, not the path it was started by.
// `held`, when given, is the program's file kept locked by the caller: it is
// let go once the process exists (or could not be made), not before.
[[nodiscard]] std::expected<std::uint32_t, std::string> run_and_wait(const Path& program, LockedFile* held = nullptr);

}  // namespace nimbra::platform
