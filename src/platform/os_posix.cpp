// POSIX side of the environment, files, clock and processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "text/utf.hpp"

extern char** environ;

namespace nimbra::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<Path::string_type> env_native(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return Path::string_type(v);
}

std::string io_error_text(std::uint32_t code) {
  std::string msg = std::strerror(static_cast<int>(code));
  while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
  return msg + " (os error " + std::to_string(code) + ")";
}

namespace {
std::string last_error() { return io_error_text(static_cast<std::uint32_t>(errno)); }
}  // namespace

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
  if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto r = create_folders(path.parent_path()); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(io_error_text(static_cast<std::uint32_t>(err)));
}

namespace {
// Another copy of this program holding the file makes this fail at once.
bool lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
}  // namespace

std::expected<AtomicFile, std::string> AtomicFile::create(Path final_path, Path temporary,
                                                          std::optional<unsigned> posix_mode) {
  // Truncated only once the lock is ours: a writer still busy keeps its bytes.
  // Readable too: a download that is to be run is checked through this
  // same descriptor.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  if (!lock_exclusive(fd) || ::ftruncate(fd, 0) != 0 ||
      (posix_mode && ::fchmod(fd, static_cast<mode_t>(*posix_mode)) != 0)) {
    std::string why = last_error();
    ::close(fd);
    return std::unexpected(why);
  }
  AtomicFile f;
  f.fd_ = fd;
  f.final_ = std::move(final_path);
  f.temporary_ = std::move(temporary);
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      written_(other.written_),
      fd_(other.fd_),
      started_(other.started_) {
  other.fd_ = -1;
}
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    close();
    final_ = std::move(other.final_);
    temporary_ = std::move(other.temporary_);
    fd_ = other.fd_;
    written_ = other.written_;
    started_ = other.started_;
    other.fd_ = -1;
  }
  return *this;
}
AtomicFile::~AtomicFile() { close(); }

namespace {
// How much is written before its write-back to the disk is started.
constexpr std::uint64_t kWriteBackStep = 8u << 20;
}  // namespace

std::expected<void, std::string> AtomicFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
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
      ::sync_file_range(fd_, static_cast<off_t>(started_ - kWriteBackStep), static_cast<off_t>(kWriteBackStep),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
#endif
  return {};
}

std::expected<void, std::string> AtomicFile::finish() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> AtomicFile::replace() { return rename_replace(temporary_, final_); }

std::expected<WrittenFile, std::string> AtomicFile::hand_over() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  WrittenFile w;
  w.path_ = temporary_;
  w.size_ = written_;
  w.fd_ = fd_;
  fd_ = -1;
  return w;
}

WrittenFile::WrittenFile(WrittenFile&& other) noexcept
    : path_(std::move(other.path_)), size_(other.size_), fd_(other.fd_) {
  other.fd_ = -1;
}
WrittenFile::~WrittenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AtomicFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// rename() replaces a destination whoever holds it open: one route is enough.
bool worth_second_route(std::uint32_t) { return false; }

std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<LockedFile, std::string> LockedFile::take(WrittenFile&& written) {
  LockedFile f;
  f.fd_ = written.fd_;
  f.path_ = std::move(written.path_);
  written.fd_ = -1;
  return f;
}

LockedFile::LockedFile(LockedFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
LockedFile::~LockedFile() { close(); }

std::expected<std::uint64_t, std::string> LockedFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

std::expected<FileView, std::string> LockedFile::map(std::uint64_t offset, std::size_t length) const {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  // Past the end a mapping's pages would end the program with SIGBUS.
  if (offset > *size || length > *size - offset) return std::unexpected(std::string("the file is shorter than expected"));
  FileView view;
  if (length == 0) return view;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t start = offset - offset % page;
  std::size_t lead = static_cast<std::size_t>(offset - start);
  // Read once, start to end: filled in one go rather than a fault at a time.
  void* base = ::mmap(nullptr, lead + length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(start));
  if (base == MAP_FAILED) return std::unexpected(last_error());
  view.base_ = base;
  view.mapped_ = lead + length;
  view.data_ = static_cast<const char*>(base) + lead;
  view.size_ = length;
  return view;
}

std::expected<void, std::string> LockedFile::rename_replace(const Path& to) {
  // The lock belongs to the open file, so it moves along with the name; but
  // the name is no lock: another file may have been renamed onto it. What
  // was checked is what we hold, so the name must lead to it, before the
  // move (the destination then stays as it was) and after it.
  struct stat held, named;
  if (::fstat(fd_, &held) != 0 || ::stat(path_.c_str(), &named) != 0) return std::unexpected(last_error());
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
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  if ((flags & O_ACCMODE) == O_RDONLY) return {};
  if (::flock(fd_, LOCK_SH | LOCK_NB) != 0) return std::unexpected(last_error());
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return std::unexpected(last_error());
  if (::flock(reader, LOCK_SH | LOCK_NB) != 0) {
    std::string why = last_error();
    ::close(reader);
    return std::unexpected(why);
  }
  ::close(fd_);
  fd_ = reader;
  return {};
}

void LockedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileView::FileView(FileView&& other) noexcept
    : base_(other.base_), mapped_(other.mapped_), data_(other.data_), size_(other.size_) {
  other.base_ = nullptr;
}
FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    release();
    base_ = other.base_;
    mapped_ = other.mapped_;
    data_ = other.data_;
    size_ = other.size_;
    other.base_ = nullptr;
  }
  return *this;
}
FileView::~FileView() { release(); }
void FileView::release() {
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
}

std::uint64_t unix_seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

// Any path that exists can be run here.
Path launch_path(const Path& program) { return program; }

std::expected<std::uint32_t, std::string> run_and_wait(const Path& program, LockedFile* held) {
  // A download lands without execute permission; on Windows any downloaded
  // program runs, so the owner may run this one here too.
  struct stat st;
  if (::stat(program.c_str(), &st) == 0 && !(st.st_mode & S_IXUSR)) ::chmod(program.c_str(), st.st_mode | S_IXUSR);
  std::string arg0 = program.native();
  char* argv[] = {arg0.data(), nullptr};
  if (held) {
    if (auto r = held->drop_write_access(); !r) return std::unexpected(r.error());
  }
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (held) held->close();
  if (rc != 0) return std::unexpected(file_error_text(static_cast<std::uint32_t>(rc), program));
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // Killed by a signal: report it the way a shell would.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

}  // namespace nimbra::platform
