/*
 * Reads a stamped copy of nimbra-get from disk and pulls out what the checker needs: the stamp
 * field and build facts, found by the stamp helpers, and the trusted roots. The roots block is
 * found by a marker that must occur exactly once. The marker is followed by a decimal count, a
 * semicolon and that many DER certificates, and each certificate is measured from its own header.
 */
#include "copy.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/error_text.hpp"

namespace nimbra::check {
namespace {

constexpr std::string_view roots_marker = "@@NIMBRA-ROOTS=";

// The length of the DER element at the start of `der` (tag and length
// included), or 0 when it is not one that fits.
std::size_t der_length(std::string_view der) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
  // Only a SEQUENCE tag is accepted, which is how every X.509 certificate starts.
  if (der.size() < 2 || byte(0) != 0x30) return 0;
  std::size_t header = 2, body = byte(1);
  // In the long form the low bits give one to three length octets, so a body can be at most 2^24 -
  // 1 bytes. Example: 30 82 01 0A gives a header of 4, a body of 266 and a total length of 270.
  if (body & 0x80) {
    std::size_t octets = body & 0x7F;
    if (octets == 0 || octets > 3 || der.size() < 2 + octets) return 0;
    body = 0;
    for (std::size_t i = 0; i < octets; ++i) body = body << 8 | byte(2 + i);
    header += octets;
  }
  // An element that claims more bytes than are left counts as damaged.
  return der.size() - header < body ? 0 : header + body;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> find_roots(std::string_view image) {
  std::size_t at = image.find(roots_marker);
  if (at == std::string_view::npos) return std::unexpected(std::string("it carries no root list"));
  if (image.find(roots_marker, at + 1) != std::string_view::npos)
    return std::unexpected(std::string("its root list marker occurs more than once"));
  std::string_view rest = image.substr(at + roots_marker.size());
  std::size_t count = 0, digits = 0;
  // At most six digits are read, so the count cannot overflow; with a seventh digit there is no
  // ';' after the sixth, and the check below fails.
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9')
    count = count * 10 + static_cast<std::size_t>(rest[digits++] - '0');
  if (digits == 0 || digits >= rest.size() || rest[digits] != ';')
    return std::unexpected(std::string("its root list is damaged"));
  rest.remove_prefix(digits + 1);
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = der_length(rest);
    if (n == 0) return std::unexpected("its root list is damaged (certificate " + std::to_string(i + 1) + ")");
    roots.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return roots;
}

std::expected<Copy, std::string> read_copy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot be read: " + platform::io_error_text(static_cast<std::uint32_t>(errno)));
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot be read: " + platform::io_error_text(static_cast<std::uint32_t>(errno)));
  auto field = stamp::find_field(image);
  if (!field) return std::unexpected(field.error());
  auto facts = stamp::find_facts(image);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts) return std::unexpected(std::string("it has a stamp field but no build facts, as test programs do"));
  auto roots = find_roots(image);
  if (!roots) return std::unexpected(roots.error());
  // The field is copied as field_size bytes starting at the offset that find_field returned.
  return Copy{image.substr(*field, stamp::field_size), std::move(**facts), std::move(*roots)};
}

}  // namespace nimbra::check
