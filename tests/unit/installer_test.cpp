/*
 * Checks the text rules of the download and update path with case tables. Each case pairs an input
 * with the exact result or failure text the code must give, and each failed expectation names its
 * input. The manifest test also feeds every document in pieces of several sizes. It then checks
 * the streamed choice against a choice made over the whole parsed document.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "channel/info.hpp"
#include "http/download.hpp"
#include "installer/download.hpp"
#include "installer/launch.hpp"
#include "installer/manifest.hpp"
#include "json/chunked_body.hpp"
#include "json/manifest_reference.hpp"
#include "state/logo.hpp"

namespace nimbra {
namespace {

TEST(Download, TotalLengthFromContentLength) {
  // These cases expect an optional single plus, then decimal digits with any number of leading
  // zeros. A minus, an inner space, a decimal point, trailing letters, no digits or an absent
  // header give no total. 18446744073709551616, one past UINT64_MAX, overflows to no total.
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
  // Only the text after the last dot is replaced, so a.tar.gz keeps .tar and becomes
  // a.tar.download. A leading dot as in .cache is no extension, so .download is appended. In end.
  // the extension is empty, and it becomes download.
  struct Case {
    const char* name;
    const char* side;
  } cases[] = {
      {"nimbra-setup.exe", "nimbra-setup.download"}, {"setup", "setup.download"},
      {"a.tar.gz", "a.tar.download"},                {".cache", ".cache.download"},
      {"end.", "end.download"},                      {"logo.png", "logo.download"},
      {"app.ico", "app.download"},
  };
  // The folder part of each path must come through unchanged; only the name is rewritten.
  platform::Path folder = platform::join(platform::Path("dir"), "sub");
  for (const auto& c : cases)
    EXPECT_EQ(http::side_file_path(platform::join(folder, c.name)), platform::join(folder, c.side)) << c.name;
}

TEST(Download, InstallerFileNameIsAPlainName) {
  // These cases expect the last path segment, cut at ? and #, with percent escapes kept as typed.
  // nimbra-setup.exe replaces a segment that is empty, . or .., holds a backslash, colon, pipe or
  // tab, or ends in a dot or space.
  struct Case {
    // Device names are refused in any case, with any extension and with spaces before it: CON,
    // NUL, CONIN$, CONOUT$, and COM or LPT followed by 1 to 9 or superscript 1 to 3. COM0, COM10,
    // COM with superscript four, and a bare LPT stay ordinary names.
    const char* address;
    // A last extension of download in any case is refused, because the side file would be the file
    // itself, as with ..download. .download stays, since a leading dot is no extension and its
    // side file is .download.download.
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

// The manifest is read keeping only the entries that can still be chosen;
// the choice must be the one made over the whole document, for every case
// below (the reference rule of json/manifest_reference.hpp says which), split
// however the body arrives.
TEST(Manifest, ChoosesTheInstallerEntry) {
  const char* kNone = "latest.json 未找到 windows 安装包 url";
  // The text ends at column so that its one case can append the column where the reader stopped,
  // 39.
  const std::string kUnknown =
      "Failed to read JSON: duplicate platform `a` without an address: the entry that follows it in key order was "
      "not kept at line 1 column ";
  // The expected rule, from these cases: the first of windows-x86_64, windows-x86_64-setup and
  // windows-x86_64-nsis that has an address wins, matched exactly, so capital W does not count.
  // Failing that, the key smallest in byte order with an address wins. An address is a string
  // value or an object's string url. A signature is taken only as a string beside a taken url. A
  // repeated key counts with its last value.
  struct Case {
    const char* name;
    std::string json;
    const char* chosen;  // nullptr: failure text below
    std::string failure;
    const char* signature = nullptr;  // of the chosen entry
  } cases[] = {
      {"preferred object url", R"({"platforms":{"windows-x86_64":{"url":"a"},"A":"b"}})", "a", ""},
      {"signature of the chosen entry",
       R"({"platforms":{"windows-x86_64":{"url":"a","signature":"s1"},"A":{"url":"b","signature":"s2"}}})", "a", "",
       "s1"},
      {"signature not a string", R"({"platforms":{"windows-x86_64":{"url":"a","signature":5}}})", "a", ""},
      {"signature of an entry without address is not taken",
       R"({"platforms":{"windows-x86_64":{"signature":"s"},"windows-x86_64-setup":"./b"}})", "./b", ""},
      {"preferred without url, next preferred",
       R"({"platforms":{"windows-x86_64":{"sig":"s"},"windows-x86_64-setup":"./b"}})", "./b", ""},
      {"preferred order, not document order",
       R"({"platforms":{"windows-x86_64-nsis":"c","windows-x86_64-setup":"b","0":"z"}})", "b", ""},
      {"third preferred", R"({"platforms":{"windows-x86_64-nsis":"c","a":"z"}})", "c", ""},
      {"escaped preferred key", R"({"platforms":{"win\u0064ows-x86_64":"w","a":"z"}})", "w", ""},
      {"fallback in byte order", R"({"platforms":{"zeta":"z","Zeta":"Z","alpha":{"url":"a"}}})", "Z", ""},
      {"fallback signature", R"({"platforms":{"b":"x","a":{"url":"y","signature":"s"}}})", "y", "", "s"},
      {"capital W is no preferred key", R"({"platforms":{"a":1,"Windows-x86_64":"w"}})", "w", ""},
      {"bytes above 0x7F sort last", R"({"platforms":{"\u00e9":"e","~":"t"}})", "t", ""},
      {"a prefix sorts first", R"({"platforms":{"ab":"1","a":"2","abc":"3"}})", "2", ""},
      {"empty key sorts first", R"({"platforms":{"x":"1","":"2"}})", "2", ""},
      {"empty key without address", R"({"platforms":{"":null,"x":"1"}})", "1", ""},
      {"empty string counts", R"({"platforms":{"windows-x86_64":""}})", "", ""},
      {"url not a string", R"({"platforms":{"windows-x86_64":{"url":5}}})", nullptr, kNone},
      {"url deeper down", R"({"platforms":{"a":{"b":{"url":"x"}},"c":[{"url":"y"}]}})", nullptr, kNone},
      {"only non-addresses", R"({"platforms":{"a":null,"b":true,"c":["x"],"d":{},"e":1.5}})", nullptr, kNone},
      {"empty platforms", R"({"platforms":{}})", nullptr, kNone},
      {"no platforms", R"({})", nullptr, "latest.json 无 platforms"},
      {"null platforms", R"({"platforms":null,"version":"1"})", nullptr, "latest.json 无 platforms"},
      {"array form", R"(["1",{"z":"x","windows-x86_64-setup":null}])", "x", ""},
      // A key given twice counts with its last entry, at either level.
      {"url given twice", R"({"platforms":{"k":{"url":1,"url":"x"}}})", "x", ""},
      {"url given twice, then no string", R"({"platforms":{"k":{"url":"x","url":{"a":"y"}}}})", nullptr, kNone},
      {"signature given twice", R"({"platforms":{"k":{"signature":"1","url":"x","signature":"2"}}})", "x", "", "2"},
      {"preferred loses its address", R"({"platforms":{"windows-x86_64":"a","windows-x86_64":5,"z":"b"}})", "b", ""},
      {"preferred gains an address", R"({"platforms":{"windows-x86_64":5,"windows-x86_64":"a","0":"b"}})", "a", ""},
      {"fallback replaced", R"({"platforms":{"b":"x","b":{"url":"y"}}})", "y", ""},
      {"fallback loses its address first", R"({"platforms":{"a":"x","a":null,"b":"y"}})", "y", ""},
      {"fallback comes back", R"({"platforms":{"b":"y","a":"x","a":null,"a":"z"}})", "z", ""},
      {"entry passed over comes back", R"({"platforms":{"a":"x","b":"y","b":null}})", "x", ""},
      {"a smaller key after the loss", R"({"platforms":{"b":"y","a":"x","a":null,"A":"z"}})", "z", ""},
      {"loss with a preferred address", R"({"platforms":{"b":"y","a":"x","a":null,"windows-x86_64":"w"}})", "w", ""},
      // The one document the streamed reading refuses: the answer ("y")
      // was passed over before the fallback's key came back without an
      // address.
      {"loss of the fallback", R"({"platforms":{"b":"y","a":"x","a":null}})", nullptr, kUnknown + "39"},
  };
  // Pieces of 1 and 3 bytes split keys, strings and escapes at many places. 16384 holds each of
  // these documents whole, so every split must give the whole read's answer.
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16384}}) {
      io::test::ChunkedBody body(c.json, piece);
      auto manifest = json::read_json<LatestJson>(body);
      // A read failure is carried into the same expected type, so one branch compares the failure
      // text whether reading or choosing failed.
      auto chosen = manifest ? installer::choose_installer_entry(*manifest)
                             : std::expected<installer::InstallerEntry, std::string>(std::unexpected(manifest.error()));
      if (c.chosen) {
        ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
        EXPECT_EQ(chosen->address, c.chosen) << c.name;
        EXPECT_EQ(chosen->signature, c.signature ? std::optional<std::string>(c.signature) : std::nullopt) << c.name;
      } else {
        ASSERT_FALSE(chosen) << c.name;
        EXPECT_EQ(chosen.error(), c.failure) << c.name;
      }
    }
    // The whole document's choice, where the reader gave one.
    if (c.failure.starts_with("Failed to read JSON")) continue;
    // The reference choice over the whole parsed document must reach the same entry or failure
    // text as the streamed reading.
    auto reference = test::reference_choice(boost::json::parse(c.json));
    ASSERT_EQ(reference.has_value(), c.chosen != nullptr) << c.name;
    if (reference) {
      EXPECT_EQ(reference->entry.address, c.chosen) << c.name;
      EXPECT_EQ(reference->entry.signature, c.signature ? std::optional<std::string>(c.signature) : std::nullopt) << c.name;
    } else {
      EXPECT_EQ(reference.error(), c.failure) << c.name;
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
  // The 32-bit code is shown as a signed number inside Some(...): 4294967295 wraps to -1, and
  // 0x80000000 to the smallest int32.
  EXPECT_EQ(installer::exit_code_text(4294967295u), "Some(-1)");
  EXPECT_EQ(installer::exit_code_text(0x80000000u), "Some(-2147483648)");
}

TEST(Logo, FileNameFromTheWholeAddress) {
  // These cases expect the whole address, host and query included, to be searched regardless of
  // case. .ico anywhere gives app.ico, otherwise .png gives logo.png, otherwise .jpg or .jpeg
  // gives logo.jpg, else logo.bin. So img.icons.example/logo.png gives app.ico, and a.jpg?b.png
  // gives logo.png.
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
  // These cases expect the channel to become one path segment: letters, digits and - _ . ~ stay,
  // and every other byte becomes %XX in capital hex. So the % in a%2f turns into %25, and 渠 into
  // its three UTF-8 bytes. . and .. are fully escaped so no dot segment forms, while ... stays.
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
