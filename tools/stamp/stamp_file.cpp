/*
 * Reads a nimbra-get image as plain bytes, searching for its two text markers and, for signatures,
 * walking the PE headers by fixed offsets; nothing here writes the image. A marker found twice
 * counts as damage, and codes are vetted against the program's own normalisation, so the tool
 * refuses a code the program would read as blank.
 */
#include "stamp_file.hpp"

#include <cstdint>
#include <cstdio>
#include <map>

#include "text/normalize_channel.hpp"
#include "text/utf.hpp"

namespace nimbra::stamp {

std::expected<std::size_t, std::string> find_field(std::string_view image) {
  std::size_t first = image.find(marker);
  if (first == std::string_view::npos) return std::unexpected(std::string("it has no stamp field"));
  if (image.find(marker, first + 1) != std::string_view::npos)
    return std::unexpected(std::string("its stamp marker occurs more than once"));
  std::size_t field = first + marker.size();
  // The field must be followed by "@@": with the 10-byte marker at offset 100, the field spans 110
  // to 125, the "@@" sits at 126, and the image needs at least 128 bytes.
  if (image.size() < field + field_size + 2 || image.substr(field + field_size, 2) != "@@")
    return std::unexpected(std::string("its stamp field has no closing @@"));
  return field;
}

std::expected<std::optional<BuildFacts>, std::string> find_facts(std::string_view image) {
  std::size_t first = image.find(facts_marker);
  // A missing marker is not damage; the caller decides what a file without facts may do.
  if (first == std::string_view::npos) return std::nullopt;
  auto damaged = [] { return std::unexpected(std::string("its build facts are damaged")); };
  if (image.find(facts_marker, first + 1) != std::string_view::npos) return damaged();
  std::size_t begin = first + facts_marker.size();
  // The block is a few short lines; a long way without the closing "@@"
  // means it is not the block.
  std::size_t end = image.substr(begin, 1024).find("@@");
  if (end == std::string_view::npos) return damaged();
  std::string_view text = image.substr(begin, end);

  std::map<std::string, std::string, std::less<>> values;
  // Every line must be "key=value" ending in a newline, so text after the last newline before "@@"
  // is damage; the value is everything after the first '='.
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return damaged();
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return damaged();
    // emplace keeps the first value of a repeated key.
    values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  auto yes_no = [&](std::string_view key) -> std::optional<bool> {
    const std::string* v = get(key);
    if (!v || (*v != "yes" && *v != "no")) return std::nullopt;
    return *v == "yes";
  };
  BuildFacts facts;
  auto test_build = yes_no("test-build"), extra_roots = yes_no("extra-roots");
  const std::string *host = get("host"), *key = get("installer-key"), *target = get("target");
  // All five of these keys are required, and the yes/no ones must say exactly "yes" or "no";
  // installer-public-key may be absent.
  if (!test_build || !extra_roots || !host || !key || !target) return damaged();
  facts.host = *host;
  facts.test_build = *test_build;
  facts.extra_roots = *extra_roots;
  facts.installer_key = *key;
  if (const std::string* full = get("installer-public-key")) facts.installer_public_key = *full;
  facts.target = *target;
  return facts;
}

std::expected<void, std::string> check_code(std::string_view code) {
  if (code.empty()) return std::unexpected(std::string("it is empty"));
  if (code.size() > field_size)
    return std::unexpected("it is " + std::to_string(code.size()) + " bytes long; at most 16 fit");
  if (!utf::is_valid(code)) return std::unexpected(std::string("it is not valid UTF-8"));
  for (char32_t c : utf::decode_lossy(code)) {
    // C0 controls, DEL and the C1 range are refused, and the reason names the code point.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
      return std::unexpected(std::string("it holds the control character U+") + hex +
                             "; a code is printable text");
    }
  }
  // This check comes last, so a code of spaces within 16 bytes gets this reason rather than a
  // length or encoding one.
  if (text::normalize_channel(code).empty())
    return std::unexpected(std::string("it is only white space, which the program would take for a blank stamp"));
  return {};
}

bool has_authenticode_signature(std::string_view image) {
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8;
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
  if (image.size() < 0x40 || image.substr(0, 2) != "MZ") return false;
  std::size_t pe = u32(0x3C);
  // The PE signature's offset is stored at 0x3C, and it must leave room for the 4-byte signature
  // and the 20-byte file header that come before the optional header.
  if (pe > image.size() || image.size() - pe < 24 || image.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return false;
  std::size_t optional = pe + 24;
  if (image.size() - optional < 2) return false;
  // The data directories follow the optional header's fixed part: 96 bytes
  // in PE32, 112 in PE32+. The certificate table is entry 4.
  std::uint32_t magic = u16(optional);
  // Magic 0x20B is PE32+ and 0x10B is PE32; any other value gives no directories and so no
  // signature.
  std::size_t directories = optional + (magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0);
  if (directories == optional) return false;
  std::size_t count_at = directories - 4;  // NumberOfRvaAndSizes
  // The directory count sits in the four bytes before the directories and must reach entry 4,
  // whose 8 bytes must lie inside the image.
  if (image.size() < directories + 5 * 8 || u32(count_at) < 5) return false;
  std::size_t security = directories + 4 * 8;
  // The certificate table's file offset and its size must both be non-zero.
  return u32(security) != 0 && u32(security + 4) != 0;
}

std::string field_code(std::string_view field) {
  // Only trailing spaces are removed; an all-space field gives an empty string.
  std::size_t end = field.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view() : field.substr(0, end + 1));
}

}  // namespace nimbra::stamp
