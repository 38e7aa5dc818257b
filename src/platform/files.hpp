#pragma once
// Files and folders. Every failure carries the I/O error text: the system's
// message for the code, trailing white space removed, then " (os error N)".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::platform {

using Path = std::filesystem::path;

// "message (os error N)" for a system error code (GetLastError / errno).
std::string io_error_text(std::uint32_t code);

// The system's code for running out of memory (ERROR_NOT_ENOUGH_MEMORY,
// ENOMEM), for an allocation failure reported like any other.
#ifdef _WIN32
inline constexpr std::uint32_t out_of_memory_code = 8;
#else
inline constexpr std::uint32_t out_of_memory_code = 12;
#endif

// The I/O error text of a failure about one file, a program that could not
// be started, say: where the system's message has its insert %1 (Windows:
// "%1 is not a valid Win32 application."), the file's path stands in it.
std::string file_error_text(std::uint32_t code, const Path& file);

// Puts `file` in place of each %1 insert of a system message fetched with its
// inserts left in, reading the message as the system's formatter would:
// "%%" is an escaped percent sign and stays as it is (so "%%1" names no
// file), "%10" to "%19" are other inserts, "%1!s!" (an insert with its
// printf format) is replaced whole. Every other insert stays as it is: the
// message is never given arguments it asks for.
std::string fill_file_insert(std::string_view message, std::string_view file);

// Joins a folder and a plain name: one separator is inserted unless the
// folder is empty or already ends with a separator.
Path join(const Path& folder, std::string_view name);

// The path as UTF-8 text for messages (invalid sequences become U+FFFD).
std::string path_text(const Path& path);

// Creates the folder and its missing parents; an existing folder is fine,
// anything else standing there is a failure.
[[nodiscard]] std::expected<void, std::string> create_folders(const Path& path);

class WrittenFile;

// A file written beside its final name and moved onto it only when it is
// complete and on the disk, so that nobody ever sees it half-written: the
// channel record (through channel.json.tmp), downloads (through their side
// file) and the stamping tool's output. A failure leaves the final file as
// it was and the temporary file behind, for the next run to truncate.
//
// While it is being written nobody else may write, rename or delete the
// temporary file (Windows: shared for reading only; POSIX: an exclusive
// advisory lock, which other copies of this program take too), so two
// writers never interleave their bytes; the second fails with the system's
// sharing error.
class AtomicFile {
 public:
  // Creates or truncates `temporary` for writing. `posix_mode`, when given,
  // becomes the file's permission bits (POSIX only).
  [[nodiscard]] static std::expected<AtomicFile, std::string> create(Path final_path, Path temporary,
                                                                     std::optional<unsigned> posix_mode = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  const Path& final_path() const { return final_; }
  const Path& temporary() const { return temporary_; }

  // Writes every byte; a write that takes none fails with
  // "failed to write whole buffer".
  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const char> bytes);
  // Forces the data to the storage device and closes the file.
  [[nodiscard]] std::expected<void, std::string> finish();
  // After finish(): moves the temporary file onto the final name, replacing
  // an existing file (see rename_replace).
  [[nodiscard]] std::expected<void, std::string> replace();
  // Instead of finish(), for a file that is to be checked and run: forces
  // the data to the storage device and hands the file over to
  // LockedFile::take, which finds it again as the same file.
  [[nodiscard]] std::expected<WrittenFile, std::string> hand_over();

 private:
  AtomicFile() = default;
  void close();
  Path final_;
  Path temporary_;
  std::uint64_t written_ = 0;  // bytes written so far
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
  std::uint64_t started_ = 0;  // bytes whose write-back to the disk has been started
#endif
};

// A written, flushed side file between AtomicFile::hand_over and
// LockedFile::take. Windows: the write handle is closed already (a program
// cannot be started while any handle may write it), and what names the file
// on its volume and its size are kept, to know it again. POSIX: the same
// descriptor, still locked, goes on to the LockedFile.
class WrittenFile {
 public:
  WrittenFile(WrittenFile&& other) noexcept;
  WrittenFile& operator=(WrittenFile&& other) = delete;
  ~WrittenFile();

  const Path& path() const { return path_; }

 private:
  friend class AtomicFile;
  friend class LockedFile;
  WrittenFile() = default;
  Path path_;
  std::uint64_t size_ = 0;
#ifdef _WIN32
  std::uint32_t volume_ = 0;
  std::uint64_t index_ = 0;
#else
  int fd_ = -1;
#endif
};

// Moves `from` onto `to`, replacing an existing file. On Windows a refusal
// (something holds the destination) gets a second route, see replace.hpp.
[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to);

// Part of a LockedFile mapped read-only into memory: the bytes the handle
// holds, read without a copy on the heap.
class FileView {
 public:
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  ~FileView();

  std::span<const char> bytes() const { return {data_, size_}; }

 private:
  friend class LockedFile;
  FileView() = default;
  void release();
  void* base_ = nullptr;  // where the mapping starts (at or before data_)
  std::size_t mapped_ = 0;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A finished file held open so that, until close(), nobody can write,
// rename or delete it (Windows: read and delete access, shared for reading
// only, which still lets the system start it as a program; POSIX: the same
// advisory lock as AtomicFile, which other copies of this program take too).
class LockedFile {
 public:
  // Takes over a written file. Windows: opens it again by its name and
  // fails with "the side file was replaced while it was written" unless it
  // is the same file (volume and file index) with the bytes written; a
  // writer that still holds it makes the open fail. POSIX: takes the
  // descriptor as it is.
  [[nodiscard]] static std::expected<LockedFile, std::string> take(WrittenFile&& written);
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  ~LockedFile();

  const Path& path() const { return path_; }
  [[nodiscard]] std::expected<std::uint64_t, std::string> size() const;
  // `length` bytes from `offset`, which must lie within the file, mapped
  // read-only. A mapping the system refuses (no address space left, say)
  // is a failure with its I/O error text, never a signal.
  [[nodiscard]] std::expected<FileView, std::string> map(std::uint64_t offset, std::size_t length) const;
  // Moves the file onto `to`, replacing an existing file, without letting
  // go of it in between. POSIX renames by name, so it fails unless the
  // name it moves is the file it holds, before and after the move.
  [[nodiscard]] std::expected<void, std::string> rename_replace(const Path& to);
  // Before the file is started as a program: gives up any write access the
  // file is held with, still keeping other writers out.
  [[nodiscard]] std::expected<void, std::string> drop_write_access();
  void close();

 private:
  LockedFile() = default;
  Path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace nimbra::platform
