/*
 * Builds the I/O error text from strerror, with trailing white space removed, followed by the
 * numeric code.
 */
#include <cctype>
#include <cstring>

#include "platform/error_text.hpp"

namespace nimbra::platform {

std::string io_error_text(std::uint32_t code) {
  std::string msg = std::strerror(static_cast<int>(code));
  while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
  return msg + " (os error " + std::to_string(code) + ")";
}

}  // namespace nimbra::platform
