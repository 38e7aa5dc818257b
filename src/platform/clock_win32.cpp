/*
 * Converts the Windows system time from FILETIME ticks to whole Unix seconds.
 */
#include <windows.h>

#include "platform/clock.hpp"

namespace nimbra::platform {

std::uint64_t unix_seconds_now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // The two 32-bit halves are joined into one count of 100 ns ticks.
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t epoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  // Ten million ticks make one second.
  return ticks < epoch ? 0 : (ticks - epoch) / 10000000ULL;
}

}  // namespace nimbra::platform
