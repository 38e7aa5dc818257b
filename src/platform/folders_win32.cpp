/*
 * Windows path helpers: joins with a backslash after converting the UTF-8 name to UTF-16, gives
 * lossy UTF-8 path text, and creates folders, recursing into missing parents.
 */
#include "platform/error_text.hpp"
#include "platform/folders.hpp"
#include "platform/os_win32.hpp"
#include "text/utf.hpp"

namespace nimbra::platform {

Path join(const Path& folder, std::string_view name) {
  std::wstring s = folder.native();
  // A folder ending in either '/' or '\' gets no extra separator; C:\a joined with b gives C:\a\b.
  if (!s.empty() && s.back() != L'\\' && s.back() != L'/') s += L'\\';
  std::u16string w = utf::to_utf16(name);
  s.append(w.begin(), w.end());
  return Path(s);
}

std::string path_text(const Path& path) { return utf::from_utf16_lossy(win32::as_u16(path.native())); }

std::expected<void, std::string> create_folders(const Path& path) {
  if (path.empty()) return {};
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
    if (auto r = create_folders(path.parent_path()); !r) return r;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    err = GetLastError();
  }
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return std::unexpected(io_error_text(err));
}

}  // namespace nimbra::platform
