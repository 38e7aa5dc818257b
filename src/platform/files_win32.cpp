#include "platform/files.hpp"

#include "platform/error_text.hpp"
#include "platform/os_win32.hpp"
#include "platform/replace.hpp"

namespace nimbra::platform {

using win32::last_error;

std::expected<AtomicFile, std::string> AtomicFile::create(Path final_path, Path temporary, std::optional<unsigned>) {
  // Others may read along, but not write, rename or delete.
  UniqueHandle<FileHandle> file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error());
  return AtomicFile(std::move(final_path), std::move(temporary), std::move(file));
}

std::expected<void, std::string> AtomicFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD written = 0;
    if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error());
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(written);
    written_ += written;
  }
  return {};
}

std::expected<void, std::string> AtomicFile::finish() {
  if (!FlushFileBuffers(file_.get())) return std::unexpected(last_error());
  if (!file_.close()) return std::unexpected(last_error());
  return {};
}

// A downloaded installer is written through one handle and checked and
// started through another: CreateProcessW refuses a program that any handle
// holds with write access (ERROR_SHARING_VIOLATION), and a handle's access
// cannot be narrowed. The write handle is closed and the read-only one
// opened by name, so in between another program could put its own file
// there or write into ours: the new handle must find the same file with the
// bytes written, and the signature check then reads through the new handle,
// so what is checked is what stays locked until the process exists.
std::expected<WrittenFile, std::string> AtomicFile::hand_over() {
  if (!FlushFileBuffers(file_.get())) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file_.get(), &info)) return std::unexpected(last_error());
  WrittenFile w;
  w.path_ = temporary_;
  w.size_ = written_;
  w.volume_ = info.dwVolumeSerialNumber;
  w.index_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (!file_.close()) return std::unexpected(last_error());
  return w;
}

std::expected<LockedFile, std::string> LockedFile::take(WrittenFile&& written) {
  // Shared for reading only: a writer still at work makes this fail, and
  // none can start until close(). DELETE is ours, for the move by handle.
  UniqueHandle<FileHandle> file(CreateFileW(written.path_.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error());
  LockedFile f;
  f.file_ = std::move(file);
  f.path_ = std::move(written.path_);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f.file_.get(), &info)) return std::unexpected(last_error());
  std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (info.dwVolumeSerialNumber != written.volume_ || index != written.index_ || size != written.size_)
    return std::unexpected(std::string("the side file was replaced while it was written"));
  return f;
}

std::expected<std::uint64_t, std::string> LockedFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file_.get(), &size)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t LockedFile::map_alignment() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<std::uint64_t>(info.dwAllocationGranularity);
}

std::expected<void*, std::string> LockedFile::map_pages(std::uint64_t start, std::size_t length) const {
  UniqueHandle<KernelHandle> mapping(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return std::unexpected(last_error());
  void* base = MapViewOfFile(mapping.get(), FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                             length);
  DWORD error = base ? 0 : GetLastError();
  mapping.reset();  // the view keeps what it needs
  if (!base) return std::unexpected(io_error_text(error));
  return base;
}

std::expected<void, std::string> LockedFile::rename_replace(const Path& to) {
  auto moved = replace_by_two_routes([&] { return rename_open_file(file_.get(), to, false); },
                                     [&] { return rename_open_file(file_.get(), to, true).has_value(); });
  if (!moved) return moved;
  path_ = to;
  return {};
}

// Nothing to give up: the handle never had write access.
std::expected<void, std::string> LockedFile::drop_write_access() { return {}; }

}  // namespace nimbra::platform
