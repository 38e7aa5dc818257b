#include "installer/manifest.hpp"

#include "json/fetch.hpp"
#include "http/http.hpp"
#include "platform/console.hpp"

namespace nimbra::installer {

std::string release_base_address(std::string_view host) { return "https://" + std::string(host) + "/nimbra/setup"; }

std::string release_base_address() { return release_base_address(NIMBRA_DOWNLOAD_HOST); }

std::expected<InstallerEntry, std::string> choose_installer_entry(const LatestJson& manifest) {
  if (!manifest.platforms) return std::unexpected(std::string("latest.json 无 platforms"));
  const auto& platforms = *manifest.platforms;
  for (const auto& entry : platforms.preferred)
    if (entry && entry->address) return InstallerEntry{*entry->address, entry->signature};
  if (const auto& fallback = platforms.fallback)
    return InstallerEntry{*fallback->entry.address, fallback->entry.signature};
  return std::unexpected(std::string("latest.json 未找到 windows 安装包 url"));
}

std::string resolve_installer_address(std::string_view base, std::string_view chosen) {
  if (chosen.starts_with("http://") || chosen.starts_with("https://")) return std::string(chosen);
  while (chosen.starts_with("./")) chosen.remove_prefix(2);
  return std::string(base) + "/" + std::string(chosen);
}

std::expected<InstallerEntry, std::string> find_installer_address() {
  std::string base = release_base_address();
  std::string manifest_address = base + "/latest.json";
  platform::write_out("[nimbra-get] 读取 " + manifest_address + "\n");
  auto manifest = json::fetch_json<LatestJson>(manifest_address);
  if (!manifest) return std::unexpected(manifest.error());
  auto chosen = choose_installer_entry(*manifest);
  if (!chosen) return std::unexpected(chosen.error());
  chosen->address = resolve_installer_address(base, chosen->address);
  platform::write_out("[nimbra-get] 安装包: " + http::mask_password(chosen->address) + "\n");
  if (manifest->version) platform::write_out("[nimbra-get] 版本: " + *manifest->version + "\n");
  return std::move(*chosen);
}

}  // namespace nimbra::installer
