#pragma once
// What nimbra-stamp knows about a nimbra-get executable's bytes: where its
// stamp field is, what its build facts say, and which codes it may stamp.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::stamp {

constexpr std::string_view marker = "@@CHANNEL=";
constexpr std::string_view facts_marker = "@@NIMBRA-BUILD=";
constexpr std::size_t field_size = 16;
constexpr std::string_view release_target = "windows-x86_64";

// Offset of the 16-byte field, or why the file is no nimbra-get executable
// ("it has no stamp field", ...), to follow "IN is not a nimbra-get
// executable".
std::expected<std::size_t, std::string> find_field(std::string_view image);

// The build facts block that the build puts beside the stamp field.
struct BuildFacts {
  std::string host;
  bool test_build = false;
  bool extra_roots = false;
  std::string installer_key;  // "none" when the build checks no signature
  // The key itself, as the build setting gave it (empty in copies built
  // before the facts carried it, and when there is no key).
  std::string installer_public_key;
  std::string target;         // "windows-x86_64", "linux-x86_64"

  bool release() const { return !test_build && !extra_roots; }
};

// nullopt when the image has no facts block; an error (to follow "is not a
// nimbra-get executable") when it has a damaged one.
std::expected<std::optional<BuildFacts>, std::string> find_facts(std::string_view image);

// Checks a code for stamping: 1 to 16 bytes of UTF-8, no control character,
// not blank once normalised.
std::expected<void, std::string> check_code(std::string_view code);

// Whether the image is a PE file that carries an Authenticode signature (its
// certificate table is not empty). Stamping changes signed bytes, so the
// vendor must stamp first and sign the stamped copy.
bool has_authenticode_signature(std::string_view image);

// The code as stamped in a field: the field without its padding spaces.
std::string field_code(std::string_view field);

}  // namespace nimbra::stamp
