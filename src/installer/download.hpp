#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace nimbra::installer {

// Content-Length as a total: an optional "+" and one or more ASCII digits
// that fit 64 bits; anything else means no total.
std::optional<std::uint64_t> parse_total_length(std::optional<std::string_view> field);

// The destination with its file name's extension replaced by "download".
platform::Path side_file_path(const platform::Path& destination);

// The installer's file name: the last segment of the address's path (query
// and fragment dropped), or "nimbra-setup.exe" when that is not a plain,
// portable file name.
std::string installer_file_name(std::string_view address);

// GETs the address and streams the body into the side file, with a progress
// line when the length is known; flushes it to disk and moves it onto the
// destination.
std::expected<void, std::string> download_file(std::string_view address, const platform::Path& destination);

// Downloads the installer into the cache folder; returns its path.
std::expected<platform::Path, std::string> download_installer(const platform::Path& app_data,
                                                               std::string_view address);

}  // namespace nimbra::installer
