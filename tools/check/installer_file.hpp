#pragma once
// What a downloaded installer file is, read from its bytes: whether Windows
// can start it as a program, for which processor, what elevation its
// application manifest asks for, and whether it carries an Authenticode
// signature.
//
// Why it matters: nimbra-get starts the installer with CreateProcessW, with
// no arguments and without elevation. Only an EXE for x86-64, or for x86
// under WoW64, starts that way on a 64-bit Windows 10/11 x64 machine; an MSI
// package, a ZIP, a script or an HTML error page saved under the installer's
// name does not start at all. An EXE whose manifest asks for
// requireAdministrator fails with ERROR_ELEVATION_REQUIRED (and so does
// highestAvailable for a user who is an administrator). The checker tells
// the vendor before their users find out.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::check {

struct InstallerFile {
  enum class Kind { windows_program, msi, zip, script, html, text, empty, other };
  Kind kind = Kind::other;
  // One short English phrase for people: "x86-64 Windows program (GUI)",
  // "MSI package", "HTML page", "unknown data (starts 7F 45 4C 46)", ...
  std::string what;

  // Windows programs (kind == windows_program) only:
  enum class Machine { x86_64, x86, arm64, other };
  Machine machine = Machine::other;
  // The loader of a 64-bit Windows 10/11 x64 machine takes it as a process:
  // an x86-64 or x86 EXE for the GUI or console subsystem, not a DLL, with
  // headers and sections whole. Elevation is not judged here: see
  // execution_level.
  bool startable = false;
  bool has_manifest = false;                   // an RT_MANIFEST (type 24) resource exists
  std::optional<std::string> execution_level;  // level="..." of requestedExecutionLevel in it
  bool authenticode = false;                   // the certificate table is not empty
  // What is malformed or cut off in the headers, sections, resources or
  // certificate table, when something is.
  std::optional<std::string> damaged;
};

// Reads only what it needs (headers, section table, resource directory,
// manifest), so an installer of any size costs a few reads. The error is for
// a file that cannot be read at all; whatever its bytes, they are described.
[[nodiscard]] std::expected<InstallerFile, std::string> inspect_installer(const std::filesystem::path& file);
// The same, on bytes in memory.
[[nodiscard]] InstallerFile inspect_installer_bytes(std::string_view bytes);

}  // namespace nimbra::check
