// The members of the file types that are the same on every system.
#include "platform/files.hpp"

#include "platform/replace.hpp"

namespace nimbra::platform {

std::expected<void, std::string> AtomicFile::replace() { return rename_replace(temporary_, final_); }

void LockedFile::close() { file_.reset(); }

std::expected<FileView, std::string> LockedFile::map(std::uint64_t offset, std::size_t length) const {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  // Past the end a mapping's pages would end the program with SIGBUS (POSIX).
  if (offset > *size || length > *size - offset) return std::unexpected(std::string("the file is shorter than expected"));
  FileView view;
  if (length == 0) return view;  // an empty file cannot be mapped at all (Windows)
  static const std::uint64_t alignment = map_alignment();
  std::uint64_t start = offset - offset % alignment;
  std::size_t lead = static_cast<std::size_t>(offset - start);
  auto base = map_pages(start, lead + length);
  if (!base) return std::unexpected(base.error());
  view.view_.reset({*base, lead + length});
  view.data_ = static_cast<const char*>(*base) + lead;
  view.size_ = length;
  return view;
}

}  // namespace nimbra::platform
