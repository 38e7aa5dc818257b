#include "installer_file.hpp"
