#include "installer/manifest.hpp"

#include "json/fetch.hpp"
#include "http/http.hpp"
#include "platform/console.hpp"

namespace nimbra::installer {

std::string release_base_address(std::string_view host) { return "https://" + std::string(host) + "/nimbra/setup"; }

std::string release_base_address() { return release_base_address(NIMBRA_DOWNLOAD_HOST); }

std::optional<std::string> entry_address(const boost::json::value& entry) {
  if (entry.is_string()) return std::string(entry.get_string());
  if (entry.is_object()) {
    const auto* url = entry.get_object().if_contains("url");
    if (url && url->is_string()) return std::string(url->get_string());
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> entry_signature(const boost::json::value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* signature = entry.get_object().if_contains("signature");
  if (!signature || !signature->is_string()) return std::nullopt;
  return std::string(signature->get_string());
}

}  // namespace

std::expected<InstallerEntry, std::string> choose_installer_entry(const LatestJson& manifest) {
  if (!manifest.platforms) return std::unexpected(std::string("latest.json 无 platforms"));
  const auto& platforms = *manifest.platforms;
  for (const char* key : {"windows-x86_64", "windows-x86_64-setup", "windows-x86_64-nsis"}) {
    auto it = platforms.find(key);
    if (it == platforms.end()) continue;
    if (auto address = entry_address(it->second)) return InstallerEntry{*address, entry_signature(it->second)};
  }
  for (const auto& [key, entry] : platforms)
    if (auto address = entry_address(entry)) return InstallerEntry{*address, entry_signature(entry)};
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
  platform::out_line("[nimbra-get] 读取 " + manifest_address);
  auto manifest = json::fetch_json<LatestJson>(manifest_address);
  if (!manifest) return std::unexpected(manifest.error());
  auto chosen = choose_installer_entry(*manifest);
  if (!chosen) return std::unexpected(chosen.error());
  chosen->address = resolve_installer_address(base, chosen->address);
  platform::out_line("[nimbra-get] 安装包: " + http::mask_password(chosen->address));
  if (manifest->version) platform::out_line("[nimbra-get] 版本: " + *manifest->version);
  return std::move(*chosen);
}

}  // namespace nimbra::installer
