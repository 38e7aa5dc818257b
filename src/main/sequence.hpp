#pragma once
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra {

// Runs the bootstrap steps in order; the first failure message ends it.
[[nodiscard]] std::expected<void, std::string> run_sequence();

// Runs the sequence and turns its outcome into the process's end: status 0
// after success; after a failure the report, the prompt, one line of input
// and status 1.
// Whatever escapes a step, an allocation that failed included, ends in the
// same report, its reason the exception's.
[[noreturn]] void run_and_exit();

// The failure report, the prompt, one line of input and status 1.
[[noreturn]] void fail_and_exit(std::string_view message);

// The reason an exception gives: the system's out-of-memory text for a
// failed allocation, else what the exception says.
std::string exception_reason(std::exception_ptr exception);

}  // namespace nimbra
