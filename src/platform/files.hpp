#pragma once
// The two file types: one written beside its final name and moved onto it
// whole, and one held so that nobody changes it while it is checked and
// run. Every failure carries the I/O error text (see error_text.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/folders.hpp"
#include "platform/handle.hpp"

namespace nimbra::platform {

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

  const Path& final_path() const { return final_; }
  const Path& temporary() const { return temporary_; }

  // Writes every byte; a write that takes none fails with
  // "failed to write whole buffer".
  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const char> bytes);
  // Forces the data to the storage device and closes the file.
  [[nodiscard]] std::expected<void, std::string> finish();
  // After finish(): moves the temporary file onto the final name, replacing
  // an existing file (see rename_replace in replace.hpp).
  [[nodiscard]] std::expected<void, std::string> replace();
  // Instead of finish(), for a file that is to be checked and run: forces
  // the data to the storage device and hands the file over to
  // LockedFile::take, which finds it again as the same file.
  [[nodiscard]] std::expected<WrittenFile, std::string> hand_over();

 private:
  AtomicFile(Path final_path, Path temporary, UniqueHandle<FileHandle> file)
      : final_(std::move(final_path)), temporary_(std::move(temporary)), file_(std::move(file)) {}
  Path final_;
  Path temporary_;
  std::uint64_t written_ = 0;  // bytes written so far
  UniqueHandle<FileHandle> file_;
#ifndef _WIN32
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
  UniqueHandle<FileHandle> file_;
#endif
};

// Part of a LockedFile mapped read-only into memory: the bytes the handle
// holds, read without a copy on the heap.
class FileView {
 public:
  std::span<const char> bytes() const { return {data_, size_}; }

 private:
  friend class LockedFile;
  FileView() = default;
  UniqueHandle<MappedView> view_;  // starts at or before data_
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
  // The system's half of map(): what a mapping's start must be a multiple
  // of, and `length` bytes from `start` (such a multiple) mapped read-only.
  static std::uint64_t map_alignment();
  [[nodiscard]] std::expected<void*, std::string> map_pages(std::uint64_t start, std::size_t length) const;
  Path path_;
  UniqueHandle<FileHandle> file_;
};

}  // namespace nimbra::platform
