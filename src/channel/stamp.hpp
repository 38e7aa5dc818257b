#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::channel {

// The 16-byte channel field of this executable's stamp block, read at run
// time so that a copy stamped after the build sees its own code.
std::string stamped_field();

// The effective channel: the normalised stamp, overridden by a non-blank
// NIMBRA_CHANNEL. Prints the channel line on success.
[[nodiscard]] std::expected<std::string, std::string> resolve_channel();

}  // namespace nimbra::channel
