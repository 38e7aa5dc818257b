#include "installer_file.hpp"

#include <gtest/gtest.h>
