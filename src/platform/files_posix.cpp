#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_posix.hpp"

namespace nimbra::platform {

using posix::last_error;

namespace {

// Another copy of this program holding the file makes this fail at once.
bool lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// How much is written before its write-back to the disk is started.
constexpr std::uint64_t kWriteBackStep = 8u << 20;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<AtomicFile, std::string> AtomicFile::create(Path final_path, Path temporary,
                                                          std::optional<unsigned> posix_mode) {
  // Truncated only once the lock is ours: a writer still busy keeps its bytes.
  // Readable too: a download that is to be run is checked through this
  // same descriptor.
  UniqueHandle<FileHandle> file(::open(temporary.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(last_error());
  if (!lock_exclusive(file.get()) || ::ftruncate(file.get(), 0) != 0 ||
      (posix_mode && ::fchmod(file.get(), static_cast<mode_t>(*posix_mode)) != 0))
    return std::unexpected(last_error());  // read before the descriptor is closed
  return AtomicFile(std::move(final_path), std::move(temporary), std::move(file));
}

std::expected<void, std::string> AtomicFile::write_all(std::span<const char> bytes) {
  const int fd = file_.get();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
#ifdef __linux__
  // The disk starts on each finished step while the download goes on, and
  // the step before it is waited for, so the final flush waits only for the
  // tail, and the dirty pages stay few. A failure here is no failure: the
  // final fsync reports what matters.
  if (written_ - started_ >= kWriteBackStep) {
    if (started_ >= kWriteBackStep)
      ::sync_file_range(fd, static_cast<off_t>(started_ - kWriteBackStep), static_cast<off_t>(kWriteBackStep),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
#endif
  return {};
}

std::expected<void, std::string> AtomicFile::finish() {
  if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
  if (!file_.close()) return std::unexpected(last_error());
  return {};
}

std::expected<WrittenFile, std::string> AtomicFile::hand_over() {
  if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
  WrittenFile w;
  w.path_ = temporary_;
  w.size_ = written_;
  w.file_ = std::move(file_);
  return w;
}

std::expected<LockedFile, std::string> LockedFile::take(WrittenFile&& written) {
  LockedFile f;
  f.file_ = std::move(written.file_);
  f.path_ = std::move(written.path_);
  return f;
}

std::expected<std::uint64_t, std::string> LockedFile::size() const {
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t LockedFile::map_alignment() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::expected<void*, std::string> LockedFile::map_pages(std::uint64_t start, std::size_t length) const {
  // Read once, start to end: filled in one go rather than a fault at a time.
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, file_.get(), static_cast<off_t>(start));
  if (base == MAP_FAILED) return std::unexpected(last_error());
  return base;
}

std::expected<void, std::string> LockedFile::rename_replace(const Path& to) {
  // The lock belongs to the open file, so it moves along with the name; but
  // the name is no lock: another file may have been renamed onto it. What
  // was checked is what we hold, so the name must lead to it, before the
  // move (the destination then stays as it was) and after it.
  struct stat held, named;
  if (::fstat(file_.get(), &held) != 0 || ::stat(path_.c_str(), &named) != 0) return std::unexpected(last_error());
  if (!same_file(held, named)) return std::unexpected(std::string("the side file was replaced while it was written"));
  if (::rename(path_.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  if (::stat(to.c_str(), &named) != 0) return std::unexpected(last_error());
  if (!same_file(held, named)) return std::unexpected(std::string("the side file was replaced as it was moved"));
  path_ = to;
  return {};
}

std::expected<void, std::string> LockedFile::drop_write_access() {
  // Linux starts no program that any descriptor may write (ETXTBSY), and
  // ours is the one that wrote it. It gives way to a read-only descriptor of
  // the same file, opened through itself rather than by name. The lock goes
  // over as a shared one, first on ours, then on the new one, so a writer,
  // who needs it exclusive, stays shut out; should one get in while ours
  // changes kind, this fails and nothing is started.
  int flags = ::fcntl(file_.get(), F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  if ((flags & O_ACCMODE) == O_RDONLY) return {};
  if (::flock(file_.get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(last_error());
  std::string self = "/proc/self/fd/" + std::to_string(file_.get());
  UniqueHandle<FileHandle> reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return std::unexpected(last_error());
  if (::flock(reader.get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(last_error());  // read before the close
  file_ = std::move(reader);
  return {};
}

}  // namespace nimbra::platform
