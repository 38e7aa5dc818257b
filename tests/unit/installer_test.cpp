#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "channel/info.hpp"
#include "http/download.hpp"
#include "installer/download.hpp"
#include "installer/launch.hpp"
#include "installer/manifest.hpp"
#include "state/logo.hpp"

namespace nimbra {
namespace {

TEST(Download, TotalLengthFromContentLength) {
  struct Case {
    std::optional<std::string_view> field;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"00000000000000000000042", 42},
      {"12345678901234567890", 12345678901234567890ull},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"4 2", std::nullopt},
      {"42abc", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::parse_total_length(c.field), c.total) << c.field.value_or("<none>");
}

TEST(Download, SideFileReplacesTheExtension) {
  struct Case {
    const char* name;
    const char* side;
  } cases[] = {
      {"nimbra-setup.exe", "nimbra-setup.download"}, {"setup", "setup.download"},
      {"a.tar.gz", "a.tar.download"},                {".cache", ".cache.download"},
      {"end.", "end.download"},                      {"logo.png", "logo.download"},
      {"app.ico", "app.download"},
  };
  platform::Path folder = platform::join(platform::Path("dir"), "sub");
  for (const auto& c : cases)
    EXPECT_EQ(http::side_file_path(platform::join(folder, c.name)), platform::join(folder, c.side)) << c.name;
}

TEST(Download, InstallerFileNameIsAPlainName) {
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {
      {"https://h/nimbra/setup/nimbra-setup.exe", "nimbra-setup.exe"},
      {"https://h/dl/", "nimbra-setup.exe"},
      {"https://h/dl/setup.exe?v=2", "setup.exe"},
      {"https://h/dl/setup.exe#x/y", "setup.exe"},
      {"https://h/dl/setup.exe?next=/a/b.exe", "setup.exe"},
      {"https://h/a%20b.exe", "a%20b.exe"},
      {"https://h/dl/..", "nimbra-setup.exe"},
      {"https://h/dl/.", "nimbra-setup.exe"},
      {"https://h/a\\b.exe", "nimbra-setup.exe"},
      {"https://h/c:evil.exe", "nimbra-setup.exe"},
      {"https://h/a|b.exe", "nimbra-setup.exe"},
      {"https://h/a\tb.exe", "nimbra-setup.exe"},
      {"https://h/con", "nimbra-setup.exe"},
      {"https://h/NUL.exe", "nimbra-setup.exe"},
      {"https://h/com1.txt", "nimbra-setup.exe"},
      {"https://h/LPT9", "nimbra-setup.exe"},
      {"https://h/com0.exe", "com0.exe"},
      {"https://h/console.exe", "console.exe"},
      {"https://h/安装.exe", "安装.exe"},
      {"https://h/Nimbra Setup 1.4.2.exe", "Nimbra Setup 1.4.2.exe"},
      // The side file of these would be the destination itself.
      {"https://h/setup.download", "nimbra-setup.exe"},
      {"https://h/setup.DownLoad", "nimbra-setup.exe"},
      {"https://h/..download", "nimbra-setup.exe"},
      {"https://h/setup.download.exe", "setup.download.exe"},
      {"https://h/.download", ".download"},
      // Windows would drop the trailing dot or space.
      {"https://h/setup.exe.", "nimbra-setup.exe"},
      {"https://h/setup.exe ", "nimbra-setup.exe"},
      {"https://h/setup. exe", "setup. exe"},
      // More device names: superscript port numbers, console names, and a
      // stem padded with spaces before its extension.
      {"https://h/COM\u00B9", "nimbra-setup.exe"},
      {"https://h/lpt\u00B2.exe", "nimbra-setup.exe"},
      {"https://h/Com\u00B3.tar.gz", "nimbra-setup.exe"},
      {"https://h/com\u2074.exe", "com\u2074.exe"},
      {"https://h/COM\u00B9x.exe", "COM\u00B9x.exe"},
      {"https://h/conin$", "nimbra-setup.exe"},
      {"https://h/CONOUT$.txt", "nimbra-setup.exe"},
      {"https://h/con .exe", "nimbra-setup.exe"},
      {"https://h/com10.exe", "com10.exe"},
      {"https://h/lpt.exe", "lpt.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::installer_file_name(c.address), c.name) << c.address;
}

TEST(Manifest, ChoosesTheInstallerEntry) {
  struct Case {
    const char* name;
    const char* json;
    const char* chosen;  // nullptr: failure text below
    const char* failure;
    const char* signature = nullptr;  // of the chosen entry
  } cases[] = {
      {"preferred object url", R"({"platforms":{"windows-x86_64":{"url":"a"},"A":"b"}})", "a", nullptr},
      {"signature of the chosen entry",
       R"({"platforms":{"windows-x86_64":{"url":"a","signature":"s1"},"A":{"url":"b","signature":"s2"}}})", "a",
       nullptr, "s1"},
      {"signature not a string", R"({"platforms":{"windows-x86_64":{"url":"a","signature":5}}})", "a", nullptr},
      {"signature of an entry without address is not taken",
       R"({"platforms":{"windows-x86_64":{"signature":"s"},"windows-x86_64-setup":"./b"}})", "./b", nullptr},
      {"preferred without url, next preferred",
       R"({"platforms":{"windows-x86_64":{"sig":"s"},"windows-x86_64-setup":"./b"}})", "./b", nullptr},
      {"third preferred", R"({"platforms":{"windows-x86_64-nsis":"c","a":"z"}})", "c", nullptr},
      {"fallback in byte order", R"({"platforms":{"zeta":"z","Zeta":"Z","alpha":{"url":"a"}}})", "Z", nullptr},
      {"capital W is no preferred key", R"({"platforms":{"a":1,"Windows-x86_64":"w"}})", "w", nullptr},
      {"empty string counts", R"({"platforms":{"windows-x86_64":""}})", "", nullptr},
      {"url not a string", R"({"platforms":{"windows-x86_64":{"url":5}}})", nullptr,
       "latest.json 未找到 windows 安装包 url"},
      {"only non-addresses", R"({"platforms":{"a":null,"b":true,"c":["x"],"d":{}}})", nullptr,
       "latest.json 未找到 windows 安装包 url"},
      {"empty platforms", R"({"platforms":{}})", nullptr, "latest.json 未找到 windows 安装包 url"},
      {"no platforms", R"({})", nullptr, "latest.json 无 platforms"},
  };
  for (const auto& c : cases) {
    LatestJson manifest;
    auto doc = boost::json::parse(c.json).as_object();
    if (auto* p = doc.if_contains("platforms")) {
      manifest.platforms.emplace();
      for (const auto& [k, v] : p->as_object()) (*manifest.platforms)[std::string(k)] = v;
    }
    auto chosen = installer::choose_installer_entry(manifest);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
      EXPECT_EQ(chosen->address, c.chosen) << c.name;
      EXPECT_EQ(chosen->signature, c.signature ? std::optional<std::string>(c.signature) : std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), c.failure) << c.name;
    }
  }
}

TEST(Manifest, ResolvesRelativeAddressesAsText) {
  const std::string base = "https://h/nimbra/setup";
  struct Case {
    const char* chosen;
    std::string address;
  } cases[] = {
      {"https://cdn/x.exe", "https://cdn/x.exe"},
      {"http://cdn/x.exe", "http://cdn/x.exe"},
      {"./nimbra-setup.exe", base + "/nimbra-setup.exe"},
      {"././dl/x.exe", base + "/dl/x.exe"},
      {"/x.exe", base + "//x.exe"},
      {"../x.exe", base + "/../x.exe"},
      {"", base + "/"},
      {"HTTP://cdn/x.exe", base + "/HTTP://cdn/x.exe"},
      {"ftp://cdn/x.exe", base + "/ftp://cdn/x.exe"},
      {".//x", base + "//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::resolve_installer_address(base, c.chosen), c.address) << c.chosen;
}

TEST(Launch, ExitCodeShownSigned) {
  EXPECT_EQ(installer::exit_code_text(0), "Some(0)");
  EXPECT_EQ(installer::exit_code_text(1), "Some(1)");
  EXPECT_EQ(installer::exit_code_text(4294967295u), "Some(-1)");
  EXPECT_EQ(installer::exit_code_text(0x80000000u), "Some(-2147483648)");
}

TEST(Logo, FileNameFromTheWholeAddress) {
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {
      {"https://h/brand/Logo.PNG", "logo.png"},
      {"https://h/favicon.ico?v=2", "app.ico"},
      {"https://h/img.jpeg", "logo.jpg"},
      {"https://h/img.JPG", "logo.jpg"},
      {"https://h/logo.svg", "logo.bin"},
      {"https://h/logo", "logo.bin"},
      {"https://img.icons.example/logo.png", "app.ico"},
      {"https://h/a.png?b.jpg", "logo.png"},
      {"https://h/a.jpg?b.png", "logo.png"},
      {"https://h/x?.ICO", "app.ico"},
  };
  for (const auto& c : cases) EXPECT_EQ(state::logo_file_name(c.address), c.name) << c.address;
}

TEST(ChannelInfo, AddressHoldsTheChannelAsOneSegment) {
  const std::string base = std::string("https://") + NIMBRA_DOWNLOAD_HOST + "/nimbra-site/channels/";
  struct Case {
    const char* channel;
    std::string path;
  } cases[] = {
      {"abc", "abc"},
      {"a-b_c.d~9", "a-b_c.d~9"},
      {"../x", "..%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a?b#c d", "a%3Fb%23c%20d"},
      {"a%2f", "a%252f"},
      {"渠", "%E6%B8%A0"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::info_address(c.channel), base + c.path + "/info.json") << c.channel;
}

}  // namespace
}  // namespace nimbra
