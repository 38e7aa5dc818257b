#include <gtest/gtest.h>

#include "channel/stamp.hpp"

namespace nimbra::channel {
namespace {

TEST(Stamp, UnstampedBuildHoldsSixteenSpaces) {
  // The test executable is never stamped.
  EXPECT_EQ(stamped_field(), std::string(16, ' '));
}

}  // namespace
}  // namespace nimbra::channel
