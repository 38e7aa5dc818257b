/*
 * Saves an HTTP GET body into a side file beside the destination, then gives it the destination's
 * name. fetch_to_side_file does the shared part: it rejects failed or non-2xx responses before any
 * file exists, then streams the body in 64 KiB reads into an AtomicFile and reports each piece to
 * an observer. download_file flushes the file and replaces the destination. download_file_locked
 * instead locks the written file, runs the optional check through that lock, and renames by
 * handle. Failures come back as finished messages naming the masked address.
 */
#include "http/download.hpp"

#include <array>
#include <memory>

#include "http/http.hpp"
#include "http/wire.hpp"
#include "platform/console.hpp"

namespace nimbra::http {

std::optional<std::uint64_t> parse_total_length(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string_view digits = *field;
  // A leading "+" is dropped before the digit check, so "+1024" gives 1024.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return detail::content_length_value(digits);
}

platform::Path side_file_path(const platform::Path& destination) {
  std::string name = platform::path_text(destination.filename());
  std::size_t dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" gives "a.tar.download". A name without a dot or starting
  // with one gets a suffix: "setup" gives "setup.download" and ".cfg" gives ".cfg.download".
  std::string side = (dot == std::string::npos || dot == 0) ? name + ".download" : name.substr(0, dot + 1) + "download";
  return platform::join(destination.parent_path(), side);
}

namespace {

constexpr std::size_t read_buffer_size = 65536;

class ProgressLine final : public DownloadObserver {
 public:
  void started(const HttpResponse&, std::optional<std::uint64_t>) override {}
  void progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    if (!total) return;
    // A total of 0 divides by 1 instead. 512 of 2048 bytes prints 25%.
    std::uint64_t divisor = *total >= 1 ? *total : 1;
    platform::out_progress("[nimbra-get] 进度 " + std::to_string(downloaded * 100 / divisor) + "% (" +
                           std::to_string(downloaded) + "/" + std::to_string(*total) + ")    ");
  }
  void ended() override { platform::out_line(""); }
};

// Streams the body into the side file; every byte is written (not yet
// flushed) on success.
std::expected<platform::AtomicFile, std::string> fetch_to_side_file(std::string_view address,
                                                                    const platform::Path& destination,
                                                                    DownloadObserver* observer) {
  ProgressLine line;
  // The default line lives on this stack frame, so it is used only during this call.
  if (!observer) observer = &line;
  std::string shown = mask_password(address);
  auto response = http_get(address);
  if (!response) return std::unexpected("下载失败 " + shown + ": " + response.error().text());
  if (response->status < 200 || response->status > 299)
    return std::unexpected("下载 HTTP " + std::to_string(response->status) + " ← " + shown);

  // An absent or malformed Content-Length gives no total, and the default line then prints
  // nothing.
  std::optional<std::uint64_t> total = parse_total_length(response->header("Content-Length"));
  auto file = platform::AtomicFile::create(destination, side_file_path(destination));
  if (!file) return std::unexpected("创建文件: " + file.error());
  observer->started(*response, total);

  std::uint64_t downloaded = 0;
  // The 64 KiB buffer is on the heap, not on the stack.
  auto buffer = std::make_unique<std::array<char, read_buffer_size>>();
  for (;;) {
    auto got = response->body->read(*buffer);
    if (!got) return std::unexpected("读网络: " + got.error().text);
    // A read of 0 is the end of the body.
    if (*got == 0) break;
    if (auto w = file->write_all(std::span<const char>(buffer->data(), *got)); !w)
      return std::unexpected("写盘: " + w.error());
    downloaded += *got;
    observer->progress(downloaded, total);
  }
  // Only reached on success; the error returns above leave the observer without ended().
  observer->ended();
  return file;
}

}  // namespace

std::expected<void, std::string> download_file(std::string_view address, const platform::Path& destination,
                                               DownloadObserver* observer) {
  auto file = fetch_to_side_file(address, destination, observer);
  if (!file) return std::unexpected(file.error());
  // The file must reach the disk before it takes the destination's name, so the destination never
  // names a partly written file.
  if (auto s = file->finish(); !s) return std::unexpected(s.error());
  if (auto r = file->replace(); !r) return std::unexpected("落盘: " + r.error());
  return {};
}

std::expected<platform::LockedFile, std::string> download_file_locked(std::string_view address,
                                                                      const platform::Path& destination,
                                                                      DownloadCheck* check,
                                                                      DownloadObserver* observer) {
  auto file = fetch_to_side_file(address, destination, observer);
  if (!file) return std::unexpected(file.error());
  auto written = file->hand_over();
  if (!written) return std::unexpected(written.error());
  // From here until the installer's process exists nobody else can write,
  // rename or delete the file, and the check reads it through this very
  // hold, so the bytes checked are the bytes started (on Windows the hold
  // is a second handle, see LockedFile::take).
  auto locked = platform::LockedFile::take(std::move(*written));
  if (!locked) return std::unexpected("落盘: " + locked.error());
  // With no check, the file goes straight to the rename.
  if (check) {
    if (auto r = check->finish(*locked); !r) return std::unexpected(r.error());
  }
  // The rename comes after the check, so a failed check leaves the destination as it was.
  if (auto r = locked->rename_replace(destination); !r) return std::unexpected("落盘: " + r.error());
  return std::move(*locked);
}

}  // namespace nimbra::http
