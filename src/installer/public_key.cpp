// The build's installer key, compiled into each executable on its own so
// that the rest of the program is the same for every key.
#include "installer/signature_check.hpp"

#ifndef NIMBRA_INSTALLER_PUBLIC_KEY
#define NIMBRA_INSTALLER_PUBLIC_KEY ""
#endif

namespace nimbra::installer {

std::string_view installer_public_key() { return NIMBRA_INSTALLER_PUBLIC_KEY; }

}  // namespace nimbra::installer
