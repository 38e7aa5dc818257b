/*
 * Reads the POSIX realtime clock in whole seconds.
 */
#include <ctime>

#include "platform/clock.hpp"

namespace nimbra::platform {

std::uint64_t unix_seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative tv_sec, from a clock set before 1970, clamps to 0.
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace nimbra::platform
