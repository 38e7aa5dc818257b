#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "http/download.hpp"
#include "platform/files.hpp"

namespace nimbra::installer {

// The installer's file name: the address's text after the last "/" of its
// path (query and fragment dropped, escapes left as written), or
// "nimbra-setup.exe" when that is not a plain file name that Windows keeps
// as it is, or when its side file would be the file itself.
[[nodiscard]] std::string installer_file_name(std::string_view address);

// Downloads the installer into the cache folder and returns it, locked.
// `check`, when given, must pass before the file takes its name.
[[nodiscard]] std::expected<platform::LockedFile, std::string> download_installer(
    const platform::Path& app_data, std::string_view address, http::DownloadCheck* check = nullptr);

}  // namespace nimbra::installer
