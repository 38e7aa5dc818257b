// The installer's side file on its way from the write to the launch: what
// another program does to it where the system lets it (Windows: between the
// write handle's close and the read-only handle's open; POSIX: any time,
// since the lock is only advisory) must never get past the signature check
// and the move.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "installer/signature_check.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/signature_fixtures.hpp"

namespace nimbra {
namespace {

namespace fx = signature_fixtures;
using platform::Path;

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const Path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The side file written and flushed as a download leaves it.
std::expected<platform::WrittenFile, std::string> written(const Path& destination, const Path& side,
                                                          std::string_view bytes) {
  auto file = platform::AtomicFile::create(destination, side);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(bytes); !w) return std::unexpected(w.error());
  return file->hand_over();
}

TEST(HeldInstaller, WhatAnotherProgramDoesToTheSideFileNeverRuns) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  const std::string replaced = "the side file was replaced while it was written";
  const std::string mismatch = "安装包签名无效: signature does not match the file";
  std::string flipped(fx::file);
  flipped[5] ^= 0x01;
  struct Case {
    const char* name;
    std::function<void(const Path& side, const Path& folder)> tamper;
    std::string take_fails, check_fails, move_fails;  // where it stops; all empty: it runs
  } cases[] = {
      {"untouched", [](const Path&, const Path&) {}, "", "", ""},
      {"one byte rewritten in place",
       [&](const Path& side, const Path&) {
         std::fstream f(side, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f.put(flipped[5]);
       },
       "", mismatch, ""},
      {"bytes appended",
       [](const Path& side, const Path&) { std::ofstream(side, std::ios::binary | std::ios::app) << "tail"; },
       windows ? replaced : "", windows ? "" : mismatch, ""},
      // Same size, so only the file's identity tells. POSIX holds the
      // original, which passes the check, but its name leads elsewhere.
      {"another file renamed onto its name",
       [&](const Path& side, const Path& folder) {
         Path other = platform::join(folder, "other.bin");
         spit(other, flipped);
         std::filesystem::rename(other, side);
       },
       windows ? replaced : "", "", windows ? "" : replaced},
  };
  for (bool prehashed : {true, false}) {
    auto check = installer::make_installer_check(
        fx::key_pub, {"https://127.0.0.1/setup.exe", std::string(prehashed ? fx::prehashed_sig : fx::legacy_sig)},
        false);
    ASSERT_TRUE(check && *check) << (check ? "no check" : check.error());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prehashed ? ", ED" : ", legacy Ed"));
      test::TempDir dir;
      const Path destination = platform::join(dir.path(), "setup.exe");
      const Path side = platform::join(dir.path(), "setup.download");
      spit(destination, "earlier installer");

      auto w = written(destination, side, fx::file);
      ASSERT_TRUE(w) << w.error();
      c.tamper(side, dir.path());
      auto locked = platform::LockedFile::take(std::move(*w));
      if (!c.take_fails.empty()) {
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), c.take_fails);
        EXPECT_EQ(slurp(destination), "earlier installer");
        continue;
      }
      ASSERT_TRUE(locked) << locked.error();
      auto checked = (*check)->finish(*locked);
      if (!c.check_fails.empty()) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.check_fails);
        EXPECT_EQ(slurp(destination), "earlier installer");
        continue;
      }
      ASSERT_TRUE(checked) << checked.error();
      auto moved = locked->rename_replace(destination);
      if (!c.move_fails.empty()) {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.move_fails);
        EXPECT_EQ(slurp(destination), "earlier installer");
        continue;
      }
      ASSERT_TRUE(moved) << moved.error();
      EXPECT_EQ(locked->path(), destination);
      locked->close();
      EXPECT_EQ(slurp(destination), fx::file);
      EXPECT_FALSE(std::filesystem::exists(side));
    }
  }
}

// Views start anywhere: the mapping itself begins at the system's boundary
// before the offset. Nothing past the end is ever mapped.
TEST(HeldInstaller, ViewsOfTheHeldBytes) {
  test::TempDir dir;
  std::string bytes(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
  auto w = written(platform::join(dir.path(), "a.exe"), platform::join(dir.path(), "a.download"), bytes);
  ASSERT_TRUE(w) << w.error();
  auto locked = platform::LockedFile::take(std::move(*w));
  ASSERT_TRUE(locked) << locked.error();
  ASSERT_EQ(locked->size(), bytes.size());
  const std::uint64_t size = bytes.size();
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool fits;
  } cases[] = {
      {0, 0, true},           {0, 1, true},          {1, 10, true},     {4095, 2, true},
      {65535, 3, true},       {65536, 65536, true},  {0, size, true},   {size - 1, 1, true},
      {size, 0, true},        {size - 1, 2, false},  {size + 1, 0, false}, {1, size, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto view = locked->map(c.offset, c.length);
    if (!c.fits) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error(), "the file is shorter than expected");
      continue;
    }
    ASSERT_TRUE(view) << view.error();
    auto got = view->bytes();
    ASSERT_EQ(got.size(), c.length);
    EXPECT_EQ(std::string(got.data(), got.size()), bytes.substr(c.offset, c.length));
  }
}

}  // namespace
}  // namespace nimbra
