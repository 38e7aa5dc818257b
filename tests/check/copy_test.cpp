/*
 * Tests find_roots, which reads a root certificate list stored after a marker inside a program
 * image, and gloss_of, which gives an English meaning for the program's Chinese output lines. The
 * first test reads the built program file and compares what it finds with
 * http::builtin_root_certificates. The second feeds synthetic images built from der pieces and
 * checks each error text. The third maps sample lines to glosses and expects an empty gloss for a
 * line it does not know.
 */
#include "copy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "http/inspect.hpp"
#include "report.hpp"

namespace nimbra::check {
namespace {

// The program of this build links the same root list as this test: what is
// read from its file must be exactly what the TLS layer trusts.
TEST(CopyRoots, ReadBackFromTheFileAreTheRootsInUse) {
  std::ifstream in(NIMBRA_PROGRAM_FILE, std::ios::binary);
  ASSERT_TRUE(in) << NIMBRA_PROGRAM_FILE;
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto roots = find_roots(image);
  ASSERT_TRUE(roots) << roots.error();
  auto builtin = http::builtin_root_certificates();
  // Requiring more than 100 roots keeps the equality from passing when both lists are empty or
  // trivially small.
  ASSERT_GT(builtin.size(), 100u);
  EXPECT_EQ(*roots, std::vector<std::string>(builtin.begin(), builtin.end()));
}

// A DER SEQUENCE header with a two-byte long-form length (0x82), followed by the body in 'x'
// filler. der(300) is 30 82 01 2C followed by 300 bytes.
std::string der(std::size_t body) {
  std::string d = "\x30\x82";
  d += static_cast<char>(body >> 8);
  d += static_cast<char>(body & 0xFF);
  return d + std::string(body, 'x');
}

TEST(CopyRoots, DamagedBlocksAreNamed) {
  const std::string marker = "@@NIMBRA-ROOTS=";
  struct Case {
    std::string image;
    std::string error;  // empty: reads
  } cases[] = {
      {"junk" + marker + "2;" + der(300) + der(5) + "tail", ""},
      {"junk" + marker + "0;", ""},
      {"no block here", "it carries no root list"},
      {marker + "1;" + der(3) + marker + "1;" + der(3), "its root list marker occurs more than once"},
      {marker + "x;", "its root list is damaged"},
      {marker + "2", "its root list is damaged"},
      {marker + "2;" + der(10), "its root list is damaged (certificate 2)"},
      {marker + "1;" + der(300).substr(0, 200), "its root list is damaged (certificate 1)"},
      {marker + "1;" + std::string("\x31\x03xyz"), "its root list is damaged (certificate 1)"},
  };
  // The cases show the block layout: marker, a decimal count, ';', then that many certificates. A
  // count with no matching certificate, a cut certificate, or one whose first byte is 0x31 instead
  // of 0x30 names the certificate's 1-based position. Text before and after the block is ignored,
  // a count of 0 is valid, and a second marker is an error.
  for (const auto& c : cases) {
    auto roots = find_roots(c.image);
    if (c.error.empty()) {
      EXPECT_TRUE(roots) << c.image;
    } else {
      ASSERT_FALSE(roots) << c.image;
      EXPECT_EQ(roots.error(), c.error);
    }
  }
  // Checks order and exact bytes: the certificates come back in block order, each with its header.
  auto two = find_roots(marker + "2;" + der(300) + der(5));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{der(300), der(5)}));
}

TEST(Gloss, TheProgramsLinesInEnglish) {
  struct Case {
    std::string line, gloss;
  } cases[] = {
      {"[nimbra-get] 失败: 请求失败 https://h/x: status code 404",
       "the request failed: no connection, DNS, TLS, or a status of 400 or more"},
      {"[nimbra-get] 失败: 下载 HTTP 302 ← https://h/x", "the download got an unexpected status"},
      {"[nimbra-get] 失败: 下载失败 https://h/x: boom", "the download failed"},
      {"[nimbra-get] 失败: 安装包签名无效: signature does not match the file",
       "the installer's signature does not verify; the file stays as *.download and nothing runs"},
      {"[nimbra-get] 缓存 logo 跳过: 下载失败 https://h/logo.png: x",
       "logo cache skipped: the download failed; the run goes on"},
      {"[nimbra-get] 失败: 渠道戳记为空，请重新 stamp", "the channel stamp is empty: an unstamped copy was shipped"},
      {"something else", ""},
  };
  // A line the gloss table does not know maps to an empty string.
  for (const auto& c : cases) EXPECT_EQ(gloss_of(c.line), c.gloss) << c.line;
}

}  // namespace
}  // namespace nimbra::check
