/*
 * Turns the current errno into I/O error text for the POSIX platform files.
 */
#include "platform/os_posix.hpp"

#include <cerrno>
#include <cstdint>

#include "platform/error_text.hpp"

namespace nimbra::platform::posix {

std::string last_error() { return io_error_text(static_cast<std::uint32_t>(errno)); }

}  // namespace nimbra::platform::posix
