// Platform decisions that the system under Wine cannot show: the second
// route of a refused replace.
#include <gtest/gtest.h>

#include "platform/replace.hpp"

namespace nimbra::platform {
namespace {

#ifdef _WIN32
constexpr std::uint32_t kAccessDenied = 5, kSharingViolation = 32, kNotFound = 2;
#else
constexpr std::uint32_t kAccessDenied = 13, kSharingViolation = 11, kNotFound = 2;
#endif

TEST(Replace, SecondRouteOnlyAfterARefusalAndTheFirstErrorWhenBothFail) {
#ifdef _WIN32
  const bool refusals_retried = true;  // a scanner holding the destination
#else
  const bool refusals_retried = false;  // rename() replaces whatever holds the file
#endif
  struct Case {
    const char* name;
    std::expected<void, RouteFailure> first;
    bool second_succeeds;
    bool second_tried;
    std::expected<void, std::string> outcome;
  } cases[] = {
      {"first route works", {}, true, false, {}},
      {"sharing violation, second works", std::unexpected(RouteFailure{kSharingViolation, "held"}), true,
       refusals_retried, refusals_retried ? std::expected<void, std::string>() : std::unexpected("held")},
      {"access denied, second works", std::unexpected(RouteFailure{kAccessDenied, "denied"}), true, refusals_retried,
       refusals_retried ? std::expected<void, std::string>() : std::unexpected("denied")},
      {"access denied, second fails too", std::unexpected(RouteFailure{kAccessDenied, "denied"}), false,
       refusals_retried, std::unexpected("denied")},
      {"not found: no second route", std::unexpected(RouteFailure{kNotFound, "missing"}), true, false,
       std::unexpected("missing")},
  };
  for (const auto& c : cases) {
    bool tried = false;
    auto outcome = replace_by_two_routes([&] { return c.first; },
                                         [&] {
                                           tried = true;
                                           return c.second_succeeds;
                                         });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(tried, c.second_tried) << c.name;
  }
}

}  // namespace
}  // namespace nimbra::platform
