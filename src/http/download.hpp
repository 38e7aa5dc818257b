#pragma once
// The program's one routine for saving a remote file: the body streams into
// a side file next to the destination, with a progress line, reaches the
// disk, and only then takes the destination's name.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace nimbra::http {

struct HttpResponse;

// Content-Length as a total: an optional "+" and one or more ASCII digits
// that fit 64 bits; anything else means no total.
[[nodiscard]] std::optional<std::uint64_t> parse_total_length(std::optional<std::string_view> field);

// The destination with its file name's extension replaced by "download".
[[nodiscard]] platform::Path side_file_path(const platform::Path& destination);

// A check of a download's bytes before the file takes its final name.
class DownloadCheck {
 public:
  virtual ~DownloadCheck() = default;
  // The complete, flushed file, held so that nobody can change it: the
  // check reads the bytes that will run through it. A failure message stops
  // the move.
  [[nodiscard]] virtual std::expected<void, std::string> finish(platform::LockedFile& file) = 0;
};

// How a download shows its progress. Without one, the program's progress
// line: "\r[nimbra-get] 进度 P% (N/TOTAL)    " after each piece when the
// length is known, and a line feed once the body has ended.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  // The response whose body is about to be saved; `total` as the progress
  // line reads it from Content-Length.
  virtual void started(const HttpResponse& response, std::optional<std::uint64_t> total) = 0;
  // After each piece has been written.
  virtual void progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
  // The body has ended (before the file is flushed).
  virtual void ended() = 0;
};

// GETs the address and streams the body into the side file, with a progress
// line when the length is known; flushes it to disk and moves it onto the
// destination.
[[nodiscard]] std::expected<void, std::string> download_file(std::string_view address,
                                                             const platform::Path& destination,
                                                             DownloadObserver* observer = nullptr);

// The same, for a file that is to be run: once complete the side file is
// held locked (nobody may write, rename or delete it), checked through that
// hold when a check is given, and moved onto the destination by its handle.
// It stays locked for the caller. A side file found replaced fails with
// "落盘: the side file was replaced ...".
[[nodiscard]] std::expected<platform::LockedFile, std::string> download_file_locked(
    std::string_view address, const platform::Path& destination, DownloadCheck* check,
    DownloadObserver* observer = nullptr);

}  // namespace nimbra::http
