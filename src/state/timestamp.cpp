/*
 * Formats whole Unix seconds as UTC text with a fixed ".000Z" fraction. format_utc_timestamp
 * splits the count into days and time of day, turns the days into a civil date and zero-pads each
 * field with padded; utc_timestamp_now applies it to the platform clock.
 */
#include "state/timestamp.hpp"

#include "platform/clock.hpp"

namespace nimbra::state {
namespace {

// Pads with '0' only up to width; a longer value keeps every digit, so padded(12345, 4) is
// "12345".
std::string padded(std::uint64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

}  // namespace

std::string format_utc_timestamp(std::uint64_t secs) {
  std::uint64_t sod = secs % 86400, days = secs / 86400;
  std::uint64_t hour = sod / 3600, minute = (sod % 3600) / 60, second = sod % 60;

  std::uint64_t z = days + 719468;
  std::uint64_t era = z / 146097;
  std::uint64_t doe = z - era * 146097;
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint32_t day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  std::uint32_t month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // mp counts months from March, so January and February (mp 10 and 11) belong to the next year.
  // For secs 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1 and
  // year 1969 + 1 = 1970.
  std::int32_t year = static_cast<std::int32_t>(yoe + era * 400) + (month <= 2 ? 1 : 0);

  std::string year_text = year < 0 ? "-" + padded(static_cast<std::uint64_t>(-static_cast<std::int64_t>(year)), 4)
                                   : padded(static_cast<std::uint64_t>(year), 4);
  return year_text + "-" + padded(month, 2) + "-" + padded(day, 2) + "T" + padded(hour, 2) + ":" +
         padded(minute, 2) + ":" + padded(second, 2) + ".000Z";
}

std::string utc_timestamp_now() { return format_utc_timestamp(platform::unix_seconds_now()); }

}  // namespace nimbra::state
