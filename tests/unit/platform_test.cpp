// Platform decisions that the system under Wine cannot show: the second
// route of a refused replace.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "support/temp_dir.hpp"
#include <algorithm>
#include <fstream>
#include <iterator>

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

// A profile folder deep enough (and Chinese) that the installer's path passes
// what Windows starts a program by: the program is started by its short
// path, which names the same file; shorter paths are used as they are.
TEST(LaunchPath, ShortPathForAPathTooLongToStart) {
  test::TempDir tmp;
  Path folder = tmp.path();
  for (int i = 0; i < 8; ++i) folder = join(folder, "张伟的电脑配置文件夹张伟的电脑配置文件夹张伟的电脑配置文件夹");
  ASSERT_TRUE(create_folders(folder));
  const Path deep = join(folder, "nimbra-setup.exe");
  const Path plain = join(tmp.path(), "nimbra-setup.exe");
  for (const Path& p : {deep, plain}) std::ofstream(p, std::ios::binary) << "MZ the installer";
  ASSERT_GT(deep.native().size(), 260u);

  EXPECT_EQ(launch_path(plain), plain);
  Path started = launch_path(deep);
#ifdef _WIN32
  EXPECT_LT(started.native().size(), 260u);
  std::string text = path_text(started);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << text;
  EXPECT_TRUE(text.ends_with(".EXE")) << text;
#else
  EXPECT_EQ(started, deep);
#endif
  std::ifstream in(started, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ the installer");
}

}  // namespace
}  // namespace nimbra::platform
