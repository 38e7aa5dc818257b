#pragma once
// What nimbra-check needs of a stamped copy, read from its file: the channel,
// the build facts (host, installer key) and the roots it trusts.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "stamp_file.hpp"

namespace nimbra::check {

struct Copy {
  std::string field;  // the 16-byte stamp field as it is
  stamp::BuildFacts facts;
  std::vector<std::string> roots;  // DER certificates, in the copy's order
};

// The roots block of a copy: "@@NIMBRA-ROOTS=", the count and ";", then that
// many DER certificates back to back. An error says what is wrong with it.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> find_roots(std::string_view image);

// Reads a copy; an error is the reason it is no nimbra-get copy (or the
// system's reason it cannot be read).
[[nodiscard]] std::expected<Copy, std::string> read_copy(const std::string& path);

}  // namespace nimbra::check
