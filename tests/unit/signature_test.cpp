/*
 * Exercises minisign key and signature parsing, verification and BLAKE2b-512 hashing against
 * fixtures that minisign made. Helpers split the fixture texts into lines, edit them and rejoin
 * them to build tampered variants. check() runs parse_minisign_key, parse_minisign_signature and
 * verify_minisign as a download would, passing the file's digest and, only on request, its bytes.
 * Failures are compared by their exact text, so any change in error wording must be made in these
 * tables too. Other tests pin the id text, the key table shared with configure and the
 * compile-time shape of WholeFile suppliers.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <type_traits>

#include "installer/signature.hpp"
#include "installer/signature_check.hpp"
#include "support/base64.hpp"
#include "unit/signature_fixtures.hpp"  // made by make_signature_fixtures.sh with minisign

namespace nimbra {
namespace {

namespace fx = signature_fixtures;
using installer::Blake2b512;
using installer::parse_minisign_key;
using installer::parse_minisign_signature;
using test::encode_base64;

// EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so the
// number of '=' is subtracted afterwards: a 100-character signature line ending in one '=' gives
// 75, less 1, which is 74 bytes.
std::string decode_base64(std::string_view text) {
  std::string out(3 * (text.size() / 4), '\0');
  // A negative count means the text did not decode; the expectation below marks the test failed.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
  return out;
}

// The search resumes just past the inserted text, so a replacement that contains from, such as
// "\n" into "\r\n", is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Splits at each '\n' and drops it. A last line without a newline is kept and no empty entry
// follows a trailing newline, so a four-line signature gives four entries; a '\r' stays on its
// line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Every line gets a '\n', the last one too, so lines_of followed by join_lines gives back a
// fixture unchanged.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The id at the end of a .pub file's comment line.
std::string comment_id(std::string_view pub) {
  // The text after the last space of the first line; for key_pub that is the 15-character id
  // minisign printed.
  std::string first = lines_of(pub)[0];
  return first.substr(first.rfind(' ') + 1);
}

// Hashes in one update; if finish fails, the test is marked failed and a default digest is
// returned so that the case still runs and reports its own mismatch.
installer::Blake2b512Digest blake2b(std::string_view bytes) {
  Blake2b512 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  EXPECT_TRUE(digest) << digest.error();
  return digest.value_or(installer::Blake2b512Digest{});
}

// Lower-case hex, high nibble first, two characters per byte, for comparing digests with the
// expected strings below.
std::string hex(std::span<const unsigned char> bytes) {
  std::string text;
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Parses both texts and verifies over `file` as the download would. Fails the
// test if a prehashed signature asks for the whole file.
std::expected<void, std::string> check(std::string_view key_text, std::string_view signature_text,
                                       std::string_view file) {
  // Parse errors are passed on unchanged, so cases that expect a parse failure compare its exact
  // text.
  auto key = parse_minisign_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // Counts calls to the whole-file supplier: at most one is allowed, and none for a prehashed
  // signature, whose signature covers the digest that is passed alongside.
  int reads = 0;
  auto result = installer::verify_minisign(*key, *signature, blake2b(file), [&]() {
    ++reads;
    // The span borrows the caller's file, which outlives the call to verify_minisign.
    return installer::WholeFile::Bytes(std::span<const char>(file));
  });
  EXPECT_LE(reads, 1);
  if (signature->prehashed) {
    EXPECT_EQ(reads, 0) << "a prehashed signature needs no file bytes";
  }
  return result;
}

TEST(Signature, VerifiesAsMinisignDoes) {
  std::string tampered_file(fx::file);
  // Flips the low bit of one byte, so the size stays the same and only the content differs.
  tampered_file[5] ^= 0x01;
  // The second line of a .pub file is the key alone in base64, which the parser accepts on its
  // own.
  std::string key_line = lines_of(fx::key_pub)[1];

  // The prehashed signature's bytes with a trusted comment and global
  // signature that belong to another signature: the global signature covers
  // the signature bytes, not only the comment.
  auto prehashed = lines_of(fx::prehashed_sig);
  // The two signatures share their trusted comment, which the assertion confirms, so the spliced
  // text keeps a valid comment and only the global signature's coverage of the signature line can
  // reject it.
  auto other_file = lines_of(fx::other_file_sig);
  ASSERT_EQ(prehashed[2], other_file[2]);
  std::string foreign_global = join_lines({prehashed[0], prehashed[1], other_file[2], other_file[3]});

  // A key mismatch names the found id first and the expected one second, both in minisign's
  // printed form. The changed untrusted comment still verifies because no signature covers it.
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string_view file;
    std::string failure;  // empty: verifies
  } cases[] = {
      {"prehashed", std::string(fx::key_pub), std::string(fx::prehashed_sig), fx::file, ""},
      {"legacy", std::string(fx::key_pub), std::string(fx::legacy_sig), fx::file, ""},
      {"key as its base64 line", key_line, std::string(fx::prehashed_sig), fx::file, ""},
      {"prehashed, one byte of the file changed", std::string(fx::key_pub), std::string(fx::prehashed_sig),
       tampered_file, "signature does not match the file"},
      {"legacy, one byte of the file changed", std::string(fx::key_pub), std::string(fx::legacy_sig), tampered_file,
       "signature does not match the file"},
      {"prehashed, empty file", std::string(fx::key_pub), std::string(fx::prehashed_sig), "",
       "signature does not match the file"},
      {"legacy, empty file", std::string(fx::key_pub), std::string(fx::legacy_sig), "",
       "signature does not match the file"},
      {"signed by another key", std::string(fx::key_pub), std::string(fx::other_key_sig), fx::file,
       "signed by key " + comment_id(fx::other_key_pub) + ", expected " + std::string(fx::key_id_in_comment)},
      {"checked with another key", std::string(fx::other_key_pub), std::string(fx::prehashed_sig), fx::file,
       "signed by key " + std::string(fx::key_id_in_comment) + ", expected " + comment_id(fx::other_key_pub)},
      {"another key claiming this key's id", std::string(fx::key_pub), std::string(fx::forged_id_sig), fx::file,
       "signature does not match the file"},
      {"signature of another file", std::string(fx::key_pub), std::string(fx::other_file_sig), fx::file,
       "signature does not match the file"},
      {"trusted comment changed", std::string(fx::key_pub),
       replace_all(std::string(fx::prehashed_sig), "1.2.3", "1.2.4"), fx::file,
       "trusted comment signature does not match"},
      {"legacy, trusted comment changed", std::string(fx::key_pub),
       replace_all(std::string(fx::legacy_sig), "legacy", "legacy "), fx::file,
       "trusted comment signature does not match"},
      {"global signature of another signature", std::string(fx::key_pub), foreign_global, fx::file,
       "trusted comment signature does not match"},
      {"untrusted comment changed", std::string(fx::key_pub),
       replace_all(std::string(fx::prehashed_sig), "from minisign", "from somebody"), fx::file, ""},
  };
  // When a case is expected to fail but verifies, "verified" is compared with the expected
  // message, so the report shows what happened.
  for (const auto& c : cases) {
    auto result = check(c.key, c.signature, c.file);
    if (c.failure.empty())
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    else
      EXPECT_EQ(result ? std::string("verified") : result.error(), c.failure) << c.name;
  }
}

TEST(Signature, AcceptsEveryFormOfTheSignatureText) {
  for (std::string_view plain : {fx::prehashed_sig, fx::legacy_sig}) {
    // CRLF line ends throughout, which the parser must strip along with the '\r' before each '\n'.
    std::string crlf = replace_all(std::string(plain), "\n", "\r\n");
    // Drops only the final newline.
    std::string unterminated(plain.substr(0, plain.size() - 1));
    // Each form must parse to the same fields and verify: the plain text, CRLF, no final newline,
    // white space around it, and the base64 encoding of several of these, with or without newlines
    // around it.
    std::string forms[] = {
        std::string(plain),
        crlf,
        unterminated,
        " \t\r\n" + std::string(plain) + "\r\n\n ",
        encode_base64(plain),
        encode_base64(crlf),
        encode_base64(unterminated),
        "\n" + encode_base64(plain) + "\n",
    };
    auto key = parse_minisign_key(fx::key_pub);
    ASSERT_TRUE(key) << key.error();
    // Taken from the LF form, so the CRLF forms must yield the trusted comment without a trailing
    // '\r'.
    auto expected_comment = lines_of(plain)[2].substr(std::string_view("trusted comment: ").size());
    for (const auto& form : forms) {
      auto signature = parse_minisign_signature(form);
      ASSERT_TRUE(signature) << form << ": " << signature.error();
      // prehashed is true only for the -S fixture, whichever wrapping the text came in.
      EXPECT_EQ(signature->prehashed, plain == fx::prehashed_sig) << form;
      EXPECT_EQ(signature->key_id, key->key_id) << form;
      EXPECT_EQ(signature->trusted_comment, expected_comment) << form;
      EXPECT_TRUE(check(fx::key_pub, form, fx::file)) << form;
    }
  }
}

TEST(Signature, RejectsMalformedSignatureText) {
  const auto good = lines_of(fx::prehashed_sig);
  // Copies the good lines with one of them replaced, so each case differs from a valid signature
  // in one line only.
  auto with_line = [&](std::size_t index, std::string line) {
    auto lines = good;
    lines[index] = std::move(line);
    return join_lines(lines);
  };
  // Encodes as 99 'A' and '='. The case below keeps 98 and ends in "B=", which sets only the
  // lowest bit of the last character, one of the two bits past the 74th byte.
  std::string zero_line = encode_base64(std::string(74, '\0'));  // "AAAA...AA="
  std::string wrapped = encode_base64(fx::prehashed_sig);
  // The inserted newline makes the length one more than a multiple of 4, so the length check is
  // what refuses it.
  wrapped.insert(76, "\n");  // as base64(1) wraps by default
  std::string unpadded = encode_base64(fx::prehashed_sig);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Built from the text's own size, so the expected message holds whatever length the fixture
  // encodes to.
  auto length_failure = [](const std::string& text) {
    return "not a minisign signature: invalid base64 (length " + std::to_string(text.size()) +
           " is not a multiple of 4)";
  };

  // The signature line must decode to 74 bytes, a 2-byte algorithm tag, the 8-byte key id and a
  // 64-byte signature, and the global signature line to 64. Errors inside a line name the
  // character and its offset.
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
  } cases[] = {
      {"empty", "", "not a minisign signature: empty"},
      {"only white space", " \r\n\t", "not a minisign signature: empty"},
      {"not base64", "garbage!", "not a minisign signature: invalid base64 ('!' at offset 7)"},
      {"base64 of something else", "Zm9vYmFy",
       "not a minisign signature: the decoded text does not start with \"untrusted comment:\""},
      {"base64 with a line break", wrapped, length_failure(wrapped)},
      {"base64 without its padding", unpadded, length_failure(unpadded)},
      {"truncated to three lines", join_lines({good[0], good[1], good[2]}),
       "not a minisign signature: expected 4 lines, found 3"},
      {"a fifth line", std::string(fx::prehashed_sig) + "extra\n",
       "not a minisign signature: expected 4 lines, found 5"},
      {"a blank line inside", join_lines({good[0], good[1], "", good[2], good[3]}),
       "not a minisign signature: expected 4 lines, found 5"},
      {"untrusted comment without its space", with_line(0, "untrusted comment:x"),
       "not a minisign signature: first line does not start with \"untrusted comment: \""},
      {"no trusted comment", with_line(2, "Trusted comment: nimbra"),
       "not a minisign signature: third line does not start with \"trusted comment: \""},
      {"signature line shortened", with_line(1, good[1].substr(0, good[1].size() - 4)),
       "not a minisign signature: signature line holds 72 bytes, expected 74"},
      {"signature line one character short", with_line(1, good[1].substr(1)),
       "not a minisign signature: signature line: invalid base64 (length 99 is not a multiple of 4)"},
      {"white space in the signature line", with_line(1, good[1].substr(0, 10) + " " + good[1].substr(11)),
       "not a minisign signature: signature line: invalid base64 (0x20 at offset 10)"},
      {"trailing space after the signature line", with_line(1, good[1] + " "),
       "not a minisign signature: signature line: invalid base64 (length 101 is not a multiple of 4)"},
      {"padding inside", with_line(1, "AA=A" + good[1].substr(4)),
       "not a minisign signature: signature line: invalid base64 ('=' at offset 2)"},
      {"unused bits set", with_line(1, zero_line.substr(0, 98) + "B="),
       "not a minisign signature: signature line: invalid base64 (non-zero padding bits)"},
      {"url-safe alphabet", with_line(1, "-" + good[1].substr(1)),
       "not a minisign signature: signature line: invalid base64 ('-' at offset 0)"},
      {"global signature in place of the signature", with_line(1, good[3]),
       "not a minisign signature: signature line holds 64 bytes, expected 74"},
      {"signature in place of the global signature", with_line(3, good[1]),
       "not a minisign signature: trusted comment signature line holds 74 bytes, expected 64"},
      {"unknown algorithm", with_line(1, encode_base64("Xd" + std::string(72, 'k'))), "unknown signature algorithm"},
      {"lower-case algorithm", with_line(1, encode_base64("ed" + std::string(72, 'k'))), "unknown signature algorithm"},
  };
  // ASSERT stops at a case that parses unexpectedly, because error() would then have nothing to
  // read.
  for (const auto& c : cases) {
    auto signature = parse_minisign_signature(c.text);
    ASSERT_FALSE(signature) << c.name;
    EXPECT_EQ(signature.error(), c.failure) << c.name;
  }
}

TEST(Signature, PublicKeyInEveryForm) {
  for (std::string_view pub : {fx::key_pub, fx::other_key_pub}) {
    std::string line = lines_of(pub)[1];
    // The key line alone, the key line with white space and CRLF, the whole .pub with LF or CRLF,
    // and the .pub base64-encoded, bare or with white space around it.
    std::string forms[] = {
        line,
        "  " + line + "\r\n",
        std::string(pub),
        replace_all(std::string(pub), "\n", "\r\n"),
        encode_base64(pub),
        "\n" + encode_base64(replace_all(std::string(pub), "\n", "\r\n")) + " ",
    };
    for (const auto& form : forms) {
      auto key = parse_minisign_key(form);
      ASSERT_TRUE(key) << form << ": " << key.error();
      // minisign prints the id in the comment itself: the same text, padding included.
      EXPECT_EQ(installer::key_id_text(key->key_id), comment_id(pub)) << form;
    }
  }
  // An id text under 16 characters means the id has a leading zero nibble, which key_id_text must
  // leave out as minisign does, so the comparisons above cover that case.
  ASSERT_LT(fx::key_id_in_comment.size(), 16u) << "the fixture key should have an id with a leading zero";
}

TEST(Signature, RejectsBadPublicKeys) {
  std::string line = lines_of(fx::key_pub)[1];
  // A decoded public key must hold 42 bytes: the 2-byte tag, the 8-byte id and the 32-byte key.
  // The prehashed tag "ED", valid for signatures, is refused for keys.
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
  } cases[] = {
      {"empty", "", "not a minisign public key: it holds 0 bytes, expected 42"},
      {"signature line", lines_of(fx::prehashed_sig)[1], "not a minisign public key: it holds 74 bytes, expected 42"},
      {"one character short", line.substr(1),
       "not a minisign public key: invalid base64 (length 55 is not a multiple of 4)"},
      {"not base64", "RWQ!" + line.substr(4), "not a minisign public key: invalid base64 ('!' at offset 3)"},
      {"prehashed algorithm", encode_base64("ED" + std::string(40, 'k')),
       "not a minisign public key: unknown signature algorithm"},
      {"comment line only", lines_of(fx::key_pub)[0], "not a minisign public key: expected 2 lines, found 1"},
      {"a third line", std::string(fx::key_pub) + line + "\n", "not a minisign public key: expected 2 lines, found 3"},
      {"comment without its space", "untrusted comment:x\n" + line,
       "not a minisign public key: first line does not start with \"untrusted comment: \""},
      {"secret key file", "untrusted comment: minisign encrypted secret key\n" + encode_base64(std::string(158, 'k')),
       "not a minisign public key: it holds 158 bytes, expected 42"},
      {"base64 of other text", encode_base64("hello, world"),
       "not a minisign public key: it holds 12 bytes, expected 42"},
  };
  for (const auto& c : cases) {
    auto key = parse_minisign_key(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.failure) << c.name;
  }
}

// public_keys.tsv, which cmake/check_settings.py's tests run too: configure
// must accept exactly the keys the program accepts, with the same id, and
// refuse the others with the program's reason.
constexpr char public_key_table[] =
#include "unit/public_keys.inc"
    ;

// The key column's escapes: \n \r \t \\ and \xHH.
std::string unescape(std::string_view text) {
  // Each escape becomes one byte. \xHH needs two characters after the x, read as base-16 by
  // std::stoi; an unknown escape or a backslash at the end fails the test and returns what has
  // been built so far.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == 'x' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      // With the loop's own increment, this consumes the backslash, the x and both digits.
      i += 3;
    } else {
      const std::string_view from = "nrt\\", to = "\n\r\t\\";
      std::size_t at = from.find(next);
      if (next == '\0' || at == std::string_view::npos) {
        ADD_FAILURE() << "bad escape in " << text;
        return out;
      }
      out += to[at];
      // With the loop's increment, both characters of the escape are consumed.
      ++i;
    }
  }
  return out;
}

TEST(Signature, PublicKeyTableSharedWithConfigure) {
  std::string_view table(public_key_table, sizeof public_key_table);
  int rows = 0;
  for (const auto& line : lines_of(table)) {
    // Blank lines and '#' comments are skipped; each other row must have exactly three
    // tab-separated columns: name, escaped key text and expected outcome.
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    ASSERT_TRUE(tab2 != std::string::npos && line.find('\t', tab2 + 1) == std::string::npos) << line;
    std::string name = line.substr(0, tab1);
    std::string expected = line.substr(tab2 + 1);
    auto key = parse_minisign_key(unescape(std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1)));
    // Both outcomes become one string, so the third column gives either the accepted key's id text
    // or "refused: " followed by the parse error.
    EXPECT_EQ(key ? installer::key_id_text(key->key_id) : "refused: " + key.error(), expected) << name;
    ++rows;
  }
  // Keeps an empty table from passing with no rows checked.
  EXPECT_GT(rows, 0) << "no rows read from public_keys.tsv";
}

TEST(Signature, KeyIdTextAsMinisignPrintsIt) {
  using Id = installer::MinisignKeyId;
  // The 8 bytes are read little-endian and printed as upper-case hex without leading zeros: {0x5c,
  // ..., 0x53} reads as 0x536D780B4F21E15C, and eight zero bytes print as "0".
  struct Case {
    Id id;
    const char* text;
  } cases[] = {
      {{0x5c, 0xe1, 0x21, 0x4f, 0x0b, 0x78, 0x6d, 0x53}, "536D780B4F21E15C"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FFFFFFFFFFFFFFFF"},
      {{0x0f, 0xa0, 0xa9, 0x6a, 0xb0, 0xdd, 0xc8, 0x02}, "2C8DDB06AA9A00F"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0x01}, "100000000000001"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::key_id_text(c.id), c.text) << c.text;
}

// A supplier that hands over a string of its own would leave the span on a
// dead string: WholeFile refuses it at compile time, where std::function
// converts its result silently.
using OwningSupplier = decltype([] { return std::expected<std::string, std::string>("bytes"); });
using BorrowingSupplier = decltype([] { return installer::WholeFile::Bytes(std::span<const char>(fx::file)); });
// std::function takes the owning supplier because its result converts to Bytes; WholeFile must
// refuse it both explicitly and implicitly, while a supplier that returns Bytes itself converts
// implicitly, which lets the tests pass lambdas to verify_minisign.
static_assert(std::is_constructible_v<std::function<installer::WholeFile::Bytes()>, OwningSupplier>);
static_assert(!std::is_constructible_v<installer::WholeFile, OwningSupplier>);
static_assert(!std::is_convertible_v<OwningSupplier, installer::WholeFile>);
static_assert(std::is_convertible_v<BorrowingSupplier, installer::WholeFile>);

TEST(Signature, LegacySignatureNeedsTheWholeFile) {
  auto key = parse_minisign_key(fx::key_pub);
  auto legacy = parse_minisign_signature(fx::legacy_sig);
  ASSERT_TRUE(key && legacy);
  auto hash = blake2b(fx::file);
  // A legacy signature covers the file's bytes, not its digest, so with no supplier it is refused
  // outright.
  auto refused = installer::verify_minisign(*key, *legacy, hash, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "legacy signature (minisign -l) is not accepted");
  // The supplier's error is returned unchanged as the verification failure.
  auto unread = installer::verify_minisign(*key, *legacy, hash, [] {
    return installer::WholeFile::Bytes(std::unexpected("cannot read the installer"));
  });
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "cannot read the installer");
}

TEST(Signature, Blake2b512KnownAndStreamed) {
  // The digests of the empty string and of "abc" are fixed values that any correct BLAKE2b-512
  // gives.
  EXPECT_EQ(hex(blake2b("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(hex(blake2b("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");

  // Pieces that cross BLAKE2b's 128-byte blocks at every offset, empty ones included.
  std::string body;
  // 700 patterned bytes. Pieces of 1, 3, 127, 128, 129 and 500 make updates end before, on and
  // after 128-byte block edges, and an empty update after each piece must change nothing.
  for (int i = 0; i < 700; ++i) body += static_cast<char>(i * 7 + 3);
  const auto whole = blake2b(body);
  for (std::size_t piece : {1u, 3u, 127u, 128u, 129u, 500u}) {
    Blake2b512 hash;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      hash.update(std::span<const char>(body).subspan(at, std::min(piece, body.size() - at)));
      hash.update(std::span<const char>());
    }
    auto digest = hash.finish();
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, whole) << piece;
  }

  // finish works once; a second call on the same hash reports an error.
  Blake2b512 spent;
  spent.update(std::string_view("abc"));
  ASSERT_TRUE(spent.finish());
  EXPECT_FALSE(spent.finish());
}

// A forged key id that differs from the key's in one byte only is refused
// wherever that byte is: the check compares all eight. The program refuses it
// before anything is downloaded.
TEST(Signature, KeyIdDifferingInOneByte) {
  const std::string expected(fx::key_id_in_comment);
  for (std::size_t index : {0u, 3u, 7u}) {
    auto lines = lines_of(fx::prehashed_sig);
    std::string raw = decode_base64(lines[1]);
    ASSERT_EQ(raw.size(), 74u);
    // Bytes 2 to 9 are the key id; flipping the low bit of its byte 0, 3 or 7 leaves the signature
    // parseable but naming another key.
    raw[2 + index] = static_cast<char>(raw[2 + index] ^ 0x01);  // after the "ED" tag
    lines[1] = encode_base64(raw);
    std::string forged = join_lines(lines);

    auto parsed = parse_minisign_signature(forged);
    ASSERT_TRUE(parsed) << parsed.error();
    std::string id = installer::key_id_text(parsed->key_id);
    ASSERT_NE(id, expected) << index;
    // What is reported is the id mismatch, not a bad signature.
    auto verified = check(fx::key_pub, forged, fx::file);
    EXPECT_EQ(verified ? std::string("verified") : verified.error(), "signed by key " + id + ", expected " + expected)
        << index;

    installer::InstallerEntry entry{"https://127.0.0.1/nimbra/setup/nimbra-setup.exe", encode_base64(forged)};
    // The installer check words the same mismatch with its own prefix and "expected key", so both
    // texts are pinned.
    auto made = installer::make_installer_check(fx::key_pub, entry, false);
    EXPECT_EQ(made ? std::string("accepted") : made.error(),
              "安装包签名无效: signed by key " + id + ", expected key " + expected)
        << index;
  }
}

TEST(Signature, FileNameInTheTrustedComment) {
  // The name is whatever follows "file:" in a field that starts the comment or follows a tab, up
  // to the next tab. An empty name still counts, while "file:" after a space or inside another
  // field does not.
  struct Case {
    std::string_view comment;
    std::optional<std::string_view> name;
  } cases[] = {
      {"timestamp:1797423661\tfile:nimbra-setup.exe\thashed", "nimbra-setup.exe"},  // minisign -S
      {"timestamp:1797423661\tfile:my setup.exe", "my setup.exe"},                  // minisign -S -l
      {"file:setup.exe", "setup.exe"},
      {"nimbra 1.2.3\tfile:", ""},
      {"nimbra 1.2.3 release", std::nullopt},
      {"timestamp:1\tprofile:setup.exe", std::nullopt},
      {"timestamp:1 file:setup.exe", std::nullopt},  // a field starts after a tab only
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::signed_file_name(c.comment), c.name) << c.comment;
}

}  // namespace
}  // namespace nimbra
