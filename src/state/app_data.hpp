#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace nimbra::state {

// %APPDATA%\xyz.vorlinde.nimbra, created with its parents.
[[nodiscard]] std::expected<platform::Path, std::string> ensure_app_data_dir();

// The bytes of channel.json: three members in key order, two-space indent,
// no final line feed.
std::string channel_record_bytes(std::string_view channel, std::string_view bound_at);

// Writes channel.json through channel.json.tmp and a replace-existing rename,
// then prints the confirmation line.
[[nodiscard]] std::expected<void, std::string> write_channel_record(const platform::Path& folder, std::string_view channel);

}  // namespace nimbra::state
