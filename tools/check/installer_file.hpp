#pragma once
// What a downloaded installer file is, read from its bytes: whether Windows
// can start it as a program, for which processor, what elevation its
// application manifest asks for, and whether it carries an Authenticode
// signature.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::check {

struct InstallerFile {
  enum class Kind { windows_program, msi, zip, script, html, text, empty, other };
  Kind kind = Kind::other;
  std::string what;
  enum class Machine { x86_64, x86, arm64, other } machine = Machine::other;
  bool startable = false;
  bool has_manifest = false;
  std::optional<std::string> execution_level;
  bool authenticode = false;
  std::optional<std::string> damaged;
};
[[nodiscard]] std::expected<InstallerFile, std::string> inspect_installer(const std::filesystem::path& file);
[[nodiscard]] InstallerFile inspect_installer_bytes(std::string_view bytes);

}  // namespace nimbra::check
