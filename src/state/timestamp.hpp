#pragma once
#include <cstdint>
#include <string>

namespace nimbra::state {

// "YYYY-MM-DDTHH:MM:SS.000Z" for whole seconds since 1970 (civil date by the
// days-to-civil algorithm; years past 9999 print all their digits).
std::string format_utc_timestamp(std::uint64_t secs);
std::string utc_timestamp_now();

}  // namespace nimbra::state
