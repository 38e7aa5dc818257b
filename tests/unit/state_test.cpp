/*
 * Checks the state layer: UTC timestamps built from seconds since 1970, the exact bytes and
 * escaping of the channel record JSON, and write_channel_record, which writes channel.json through
 * channel.json.tmp and then renames it into place. The write tests capture console output and read
 * files back whole with slurp, so they can compare sizes and bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/console.hpp"
#include "platform/folders.hpp"
#include "state/app_data.hpp"
#include "state/timestamp.hpp"
#include "support/temp_dir.hpp"

namespace nimbra::state {
namespace {

// The cases cover day boundaries, 2000 as a leap year, 2100 as a non-leap year, and the year
// 10000, which is printed with five digits rather than clamped.
TEST(Timestamp, CivilDatesFromSeconds) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {86399, "1970-01-01T23:59:59.000Z"},
      {86400, "1970-01-02T00:00:00.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {1709208000, "2024-02-29T12:00:00.000Z"},
      {4107542399, "2100-02-28T23:59:59.000Z"},
      {4107542400, "2100-03-01T00:00:00.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.secs), c.text) << c.secs;
}

TEST(Timestamp, NowHasTheShapeOfTheFormat) {
  std::string now = utc_timestamp_now();
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now.substr(19), ".000Z");
  // This compares the four-digit year as a string, so it holds only while the system clock reads
  // 2024 or later.
  EXPECT_GE(now.substr(0, 4), "2024");
}

TEST(ChannelRecord, BytesForAFixedTime) {
  std::string bytes = channel_record_bytes("demo", "2024-02-29T12:00:00.000Z");
  EXPECT_EQ(bytes,
            "{\n"
            "  \"boundAt\": \"2024-02-29T12:00:00.000Z\",\n"
            "  \"channel\": \"demo\",\n"
            "  \"source\": \"bootstrap\"\n"
            "}");
  // The record is 2 bytes for the opening line, 41 for boundAt with its 24-character time, 21 for
  // the channel line with demo, 24 for source and 1 for the closing brace, with no trailing
  // newline.
  EXPECT_EQ(bytes.size(), 89u);
}

TEST(ChannelRecord, Escaping) {
  struct Case {
    std::string channel;
    std::string written;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"渠道é", "渠道é"},
      {"a/b", "a/b"},
  };
  for (const auto& c : cases) {
    // Only the channel line is checked, so any text serves as the time.
    std::string bytes = channel_record_bytes(c.channel, "T");
    EXPECT_NE(bytes.find("\"channel\": \"" + c.written + "\",\n"), std::string::npos) << bytes;
  }
}

// Returns the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const platform::Path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChannelRecord, ReplacesTheRecordWholeAndReusesAStaleTemporaryFile) {
  test::TempDir dir;
  platform::Path folder = dir.path();
  std::ofstream(platform::join(folder, "channel.json"), std::ios::binary)
      << "{\n  \"channel\": \"old\",\n  \"extra\": 1,\n  \"more\": \"a long tail that must not survive\"\n}\n";
  // The stale temporary file is longer than the new record, so any of its bytes left behind would
  // show in the size check below.
  std::ofstream(platform::join(folder, "channel.json.tmp"), std::ios::binary)
      << std::string(500, 'x');  // left by an earlier failed run

  platform::ConsoleCapture console;
  ASSERT_TRUE(write_channel_record(folder, "abc"));

  std::string record = slurp(platform::join(folder, "channel.json"));
  // This is one byte less than the 89 for demo, since abc is one character shorter; any leftover
  // of the old record or of the 500-byte file would change the size.
  ASSERT_EQ(record.size(), 88u) << record;
  // Offset 16 is where the boundAt value starts, after the brace, newline, indent, key and opening
  // quote; 24 is the length of the timestamp.
  EXPECT_EQ(record, channel_record_bytes("abc", record.substr(16, 24)));
  EXPECT_FALSE(std::filesystem::exists(platform::join(folder, "channel.json.tmp")));
  EXPECT_EQ(console.out, "[nimbra-get] 已写入 " + platform::path_text(platform::join(folder, "channel.json")) + "\n");
  EXPECT_EQ(console.err, "");
}

TEST(ChannelRecord, RenameFailureKeepsThePreviousRecord) {
  test::TempDir dir;
  platform::Path folder = dir.path();
  // A folder named channel.json cannot be replaced by a file.
  std::filesystem::create_directory(platform::join(folder, "channel.json"));
  platform::ConsoleCapture console;
  auto r = write_channel_record(folder, "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("原子写入 channel.json: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  // After the rename fails, the full 88-byte record is left in the temporary file.
  EXPECT_EQ(slurp(platform::join(folder, "channel.json.tmp")).size(), 88u);
  EXPECT_EQ(console.out, "");
}

TEST(ChannelRecord, TemporaryFileThatCannotBeCreated) {
  test::TempDir dir;
  // This folder does not exist, so the temporary file cannot be opened.
  platform::Path folder = platform::join(dir.path(), "missing");
  auto r = write_channel_record(folder, "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写临时文件: ")) << r.error();
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace nimbra::state
