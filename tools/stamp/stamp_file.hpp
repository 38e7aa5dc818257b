#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::stamp {

constexpr std::string_view marker = "@@CHANNEL=";
constexpr std::size_t field_size = 16;

// Offset of the 16-byte field, or why the image cannot be stamped.
std::expected<std::size_t, std::string> find_field(std::string_view image);

// Checks a code: non-empty, at most 16 bytes, valid UTF-8.
std::expected<void, std::string> check_code(std::string_view code);

}  // namespace nimbra::stamp
