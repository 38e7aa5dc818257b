#pragma once
// What the POSIX files of this folder share; included by them alone.
#include <string>

namespace nimbra::platform::posix {

// The I/O error text of errno, read before anything else can change it.
std::string last_error();

}  // namespace nimbra::platform::posix
