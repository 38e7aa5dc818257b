#pragma once
#include <expected>
#include <string>

namespace nimbra {

// Runs the bootstrap steps in order; the first failure message ends it.
[[nodiscard]] std::expected<void, std::string> run_sequence();

// Runs the sequence and turns its outcome into the process's end: status 0
// after success; after a failure the report, the prompt, one line of input
// and status 1.
[[noreturn]] void run_and_exit();

}  // namespace nimbra
