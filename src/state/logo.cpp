#include "state/logo.hpp"

#include "http/download.hpp"
#include "platform/console.hpp"
#include "text/ascii.hpp"

namespace nimbra::state {

std::string logo_file_name(std::string_view address) {
  // Only ASCII letters matter for these tests, so ASCII lower-casing is the
  // same as the full mapping here.
  std::string lower = text::to_lower(address);
  if (lower.find(".ico") != std::string::npos) return "app.ico";
  if (lower.find(".png") != std::string::npos) return "logo.png";
  if (lower.find(".jpg") != std::string::npos || lower.find(".jpeg") != std::string::npos) return "logo.jpg";
  return "logo.bin";
}

void cache_brand_logo(const platform::Path& app_data, const ChannelInfo& info) {
  platform::Path brand = platform::join(app_data, "brand");
  (void)platform::create_folders(brand);  // a missing folder shows up as the download's failure
  const auto& address = info.logo_url ? info.logo_url : info.favicon_url;
  if (!address || address->empty()) return;
  auto r = http::download_file(*address, platform::join(brand, logo_file_name(*address)));
  if (!r) platform::err_line("[nimbra-get] 缓存 logo 跳过: " + r.error());
}

}  // namespace nimbra::state
