// Placeholder until the reader lands; replaced by the real one.
#include "installer_file.hpp"

#include <fstream>
#include <iterator>

namespace nimbra::check {
std::expected<InstallerFile, std::string> inspect_installer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return inspect_installer_bytes(bytes);
}
InstallerFile inspect_installer_bytes(std::string_view bytes) {
  InstallerFile f;
  if (bytes.starts_with("MZ")) {
    f.kind = InstallerFile::Kind::windows_program;
    f.what = "Windows program";
    f.machine = InstallerFile::Machine::x86_64;
    f.startable = true;
  } else {
    f.what = "not a program";
  }
  return f;
}
}  // namespace nimbra::check
