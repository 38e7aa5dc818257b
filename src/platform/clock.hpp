#pragma once
#include <cstdint>

namespace nimbra::platform {

// Whole seconds since 1970-01-01T00:00:00Z, fraction dropped; a clock set
// before 1970 reads 0.
std::uint64_t unix_seconds_now();

}  // namespace nimbra::platform
