#include "installer/download.hpp"

#include <array>
#include <memory>

#include "http/http.hpp"
#include "platform/console.hpp"

namespace nimbra::installer {
namespace {

constexpr std::size_t read_buffer_size = 65536;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names Windows reserves for devices, with or without an extension. Windows
// ignores spaces before the extension ("CON .exe" is CON too).
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (ascii_iequals(stem, reserved)) return true;
  if (stem.size() < 4 || !(ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")))
    return false;
  std::string_view digit = stem.substr(3);
  // Besides 1 to 9, the superscripts ¹ ² ³ (U+00B9, U+00B2, U+00B3) name ports.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
         digit == "\u00B3";
}

// The extension as side_file_path sees it: after the last ".", unless that
// dot is the name's first character.
std::string_view extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

std::optional<std::uint64_t> parse_total_length(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string_view digits = *field;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

platform::Path side_file_path(const platform::Path& destination) {
  std::string name = platform::path_text(destination.filename());
  std::size_t dot = name.rfind('.');
  std::string side = (dot == std::string::npos || dot == 0) ? name + ".download" : name.substr(0, dot + 1) + "download";
  return platform::join(destination.parent_path(), side);
}

std::string installer_file_name(std::string_view address) {
  std::string_view path = address.substr(0, address.find('#'));
  path = path.substr(0, path.find('?'));
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Windows drops a trailing dot or space, so the file would get another
  // name; an extension "download" would make the side file the destination.
  bool plain = !name.empty() && name != "." && name != ".." && !is_device_name(name) && !name.ends_with('.') &&
               !name.ends_with(' ') && !ascii_iequals(extension(name), "download");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      plain = false;
  return plain ? std::string(name) : std::string("nimbra-setup.exe");
}

namespace {

// Streams the body into the side file, flushed and closed on success;
// returns the side file's path.
std::expected<platform::Path, std::string> fetch_to_side_file(std::string_view address,
                                                              const platform::Path& destination,
                                                              DownloadCheck* check) {
  std::string shown = http::mask_password(address);
  auto response = http::http_get(address);
  if (!response) return std::unexpected("下载失败 " + shown + ": " + response.error().text());
  if (response->status < 200 || response->status > 299)
    return std::unexpected("下载 HTTP " + std::to_string(response->status) + " ← " + shown);

  std::optional<std::uint64_t> total = parse_total_length(response->header("Content-Length"));
  platform::Path side = side_file_path(destination);
  auto file = platform::OutFile::create(side);
  if (!file) return std::unexpected("创建文件: " + file.error());

  std::uint64_t downloaded = 0;
  std::uint64_t divisor = total && *total >= 1 ? *total : 1;
  auto buffer = std::make_unique<std::array<char, read_buffer_size>>();
  for (;;) {
    auto got = response->body->read(*buffer);
    if (!got) return std::unexpected("读网络: " + got.error().text);
    if (*got == 0) break;
    std::span<const char> piece(buffer->data(), *got);
    if (auto w = file->write_all(piece); !w) return std::unexpected("写盘: " + w.error());
    if (check) check->update(piece);
    downloaded += *got;
    if (total) {
      platform::write_out("\r[nimbra-get] 进度 " + std::to_string(downloaded * 100 / divisor) + "% (" +
                          std::to_string(downloaded) + "/" + std::to_string(*total) + ")    ");
      platform::flush_out();
    }
  }
  platform::write_out("\n");
  if (auto s = file->sync(); !s) return std::unexpected(s.error());
  file->close();
  return side;
}

}  // namespace

std::expected<void, std::string> download_file(std::string_view address, const platform::Path& destination) {
  auto side = fetch_to_side_file(address, destination, nullptr);
  if (!side) return std::unexpected(side.error());
  if (auto r = platform::rename_replace(*side, destination); !r) return std::unexpected("落盘: " + r.error());
  return {};
}

std::expected<platform::LockedFile, std::string> download_file_locked(std::string_view address,
                                                                      const platform::Path& destination,
                                                                      DownloadCheck* check) {
  auto side = fetch_to_side_file(address, destination, check);
  if (!side) return std::unexpected(side.error());
  // From here until the installer's process exists nobody else can write,
  // rename or delete the file; a writer that got in since our close makes
  // the lock fail.
  auto locked = platform::LockedFile::open(*side);
  if (!locked) return std::unexpected("落盘: " + locked.error());
  if (check) {
    if (auto r = check->finish(*locked); !r) return std::unexpected(r.error());
  }
  if (auto r = locked->rename_replace(destination); !r) return std::unexpected("落盘: " + r.error());
  return std::move(*locked);
}

std::expected<platform::LockedFile, std::string> download_installer(const platform::Path& app_data,
                                                                     std::string_view address,
                                                                     DownloadCheck* check) {
  // Only code fetched over verified TLS is ever run.
  if (!address.starts_with("https://"))
    return std::unexpected("安装包地址不是 HTTPS: " + http::mask_password(address));
  platform::Path cache = platform::join(app_data, "bootstrap-cache");
  if (auto r = platform::create_folders(cache); !r) return std::unexpected("创建缓存目录: " + r.error());
  platform::Path path = platform::join(cache, installer_file_name(address));
  platform::write_out("[nimbra-get] 下载到 " + platform::path_text(path) + "\n");
  return download_file_locked(address, path, check);
}

}  // namespace nimbra::installer
