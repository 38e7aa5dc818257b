#include "installer/download.hpp"

#include "http/http.hpp"
#include "platform/console.hpp"
#include "text/ascii.hpp"

namespace nimbra::installer {
namespace {

using text::iequals;

// Names Windows reserves for devices, with or without an extension. Windows
// ignores spaces before the extension ("CON .exe" is CON too).
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (iequals(stem, reserved)) return true;
  if (stem.size() < 4 || !(iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT")))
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

std::string installer_file_name(std::string_view address) {
  std::string_view path = address.substr(0, address.find('#'));
  path = path.substr(0, path.find('?'));
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Windows drops a trailing dot or space, so the file would get another
  // name; an extension "download" would make the side file the destination.
  bool plain = !name.empty() && name != "." && name != ".." && !is_device_name(name) && !name.ends_with('.') &&
               !name.ends_with(' ') && !iequals(extension(name), "download");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      plain = false;
  return plain ? std::string(name) : std::string("nimbra-setup.exe");
}

std::expected<platform::LockedFile, std::string> download_installer(const platform::Path& app_data,
                                                                     std::string_view address,
                                                                     http::DownloadCheck* check) {
  // Only code fetched over verified TLS is ever run.
  if (!address.starts_with("https://"))
    return std::unexpected("安装包地址不是 HTTPS: " + http::mask_password(address));
  platform::Path cache = platform::join(app_data, "bootstrap-cache");
  if (auto r = platform::create_folders(cache); !r) return std::unexpected("创建缓存目录: " + r.error());
  platform::Path path = platform::join(cache, installer_file_name(address));
  platform::out_line("[nimbra-get] 下载到 " + platform::path_text(path));
  return http::download_file_locked(address, path, check);
}

}  // namespace nimbra::installer
