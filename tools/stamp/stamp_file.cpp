#include "stamp_file.hpp"

namespace nimbra::stamp {
namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < lo || b > hi) return false;
      lo = 0x80, hi = 0xBF;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::expected<std::size_t, std::string> find_field(std::string_view image) {
  std::size_t first = image.find(marker);
  if (first == std::string_view::npos) return std::unexpected(std::string("stamp marker not found"));
  if (image.find(marker, first + 1) != std::string_view::npos)
    return std::unexpected(std::string("stamp marker found more than once"));
  std::size_t field = first + marker.size();
  if (image.size() < field + field_size + 2 || image.substr(field + field_size, 2) != "@@")
    return std::unexpected(std::string("stamp block is damaged (no closing @@ after the field)"));
  return field;
}

std::expected<void, std::string> check_code(std::string_view code) {
  if (code.empty()) return std::unexpected(std::string("channel code is empty"));
  if (code.size() > field_size)
    return std::unexpected("channel code is " + std::to_string(code.size()) + " bytes long; at most 16 fit");
  if (!valid_utf8(code)) return std::unexpected(std::string("channel code is not valid UTF-8"));
  return {};
}

}  // namespace nimbra::stamp
