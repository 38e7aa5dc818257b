/*
 * POSIX path helpers: joining with '/', lossy UTF-8 path text for messages, and mkdir-based folder
 * creation that recurses into missing parents.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/error_text.hpp"
#include "platform/folders.hpp"
#include "text/utf.hpp"

namespace nimbra::platform {

Path join(const Path& folder, std::string_view name) {
  std::string s = folder.native();
  if (!s.empty() && s.back() != '/') s += '/';
  s += name;
  return Path(s);
}

std::string path_text(const Path& path) { return utf::encode(utf::decode_lossy(path.native())); }

std::expected<void, std::string> create_folders(const Path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // A missing parent is created first; the root is its own parent, which ends the recursion.
  if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto r = create_folders(path.parent_path()); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Any existing directory counts as success; err was saved before stat could overwrite errno.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(io_error_text(static_cast<std::uint32_t>(err)));
}

}  // namespace nimbra::platform
