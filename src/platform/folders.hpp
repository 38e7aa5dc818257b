#pragma once
// Paths and folders.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::platform {

using Path = std::filesystem::path;

// Joins a folder and a plain name: one separator is inserted unless the
// folder is empty or already ends with a separator.
Path join(const Path& folder, std::string_view name);

// The path as UTF-8 text for messages (invalid sequences become U+FFFD).
std::string path_text(const Path& path);

// Creates the folder and its missing parents; an existing folder is fine,
// anything else standing there is a failure with its I/O error text.
[[nodiscard]] std::expected<void, std::string> create_folders(const Path& path);

}  // namespace nimbra::platform
