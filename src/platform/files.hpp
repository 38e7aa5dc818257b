#pragma once
// Files and folders. Every failure carries the I/O error text: the system's
// message for the code, trailing white space removed, then " (os error N)".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace nimbra::platform {

using Path = std::filesystem::path;

// "message (os error N)" for a system error code (GetLastError / errno).
std::string io_error_text(std::uint32_t code);

// Joins a folder and a plain name: one separator is inserted unless the
// folder is empty or already ends with a separator.
Path join(const Path& folder, std::string_view name);

// The path as UTF-8 text for messages (invalid sequences become U+FFFD).
std::string path_text(const Path& path);

// Creates the folder and its missing parents; an existing folder is fine,
// anything else standing there is a failure.
std::expected<void, std::string> create_folders(const Path& path);

// A file open for writing, created or truncated.
class OutFile {
 public:
  static std::expected<OutFile, std::string> create(const Path& path);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  ~OutFile();

  // Writes every byte; a write that takes none fails with
  // "failed to write whole buffer".
  std::expected<void, std::string> write_all(std::span<const char> bytes);
  // Forces the data to the storage device.
  std::expected<void, std::string> sync();
  void close();

 private:
  OutFile() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Moves `from` onto `to`, replacing an existing file.
std::expected<void, std::string> rename_replace(const Path& from, const Path& to);

}  // namespace nimbra::platform
