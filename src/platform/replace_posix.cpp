#include <cstdio>

#include "platform/os_posix.hpp"
#include "platform/replace.hpp"

namespace nimbra::platform {

// rename() replaces a destination whoever holds it open: one route is enough.
bool worth_second_route(std::uint32_t) { return false; }

std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(posix::last_error());
  return {};
}

}  // namespace nimbra::platform
