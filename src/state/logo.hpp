#pragma once
#include <string>
#include <string_view>

#include "channel/channel_info.hpp"
#include "platform/files.hpp"

namespace nimbra::state {

// app.ico, logo.png, logo.jpg or logo.bin, by what the lower-cased address
// contains anywhere.
std::string logo_file_name(std::string_view address);

// Best effort: caches the brand logo in <app data>\brand; a failed download
// is reported on standard error and otherwise ignored.
void cache_brand_logo(const platform::Path& app_data, const ChannelInfo& info);

}  // namespace nimbra::state
