/*
 * Builds the release base from the download host, fetches latest.json under it, picks the
 * installer entry and makes its address absolute against that same base. It prints the manifest
 * address, the installer address with any password masked, and the version when the manifest has
 * one.
 */
#include "installer/manifest.hpp"

#include "http/fetch_json.hpp"
#include "http/http.hpp"
#include "platform/console.hpp"

namespace nimbra::installer {

std::string release_base_address(std::string_view host) { return "https://" + std::string(host) + "/nimbra/setup"; }

std::string release_base_address() { return release_base_address(NIMBRA_DOWNLOAD_HOST); }

std::expected<InstallerEntry, std::string> find_installer_address() {
  std::string base = release_base_address();
  std::string manifest_address = base + "/latest.json";
  platform::out_line("[nimbra-get] 读取 " + manifest_address);
  auto manifest = http::fetch_json<LatestJson>(manifest_address);
  if (!manifest) return std::unexpected(manifest.error());
  auto chosen = choose_installer_entry(*manifest);
  if (!chosen) return std::unexpected(chosen.error());
  // A relative "./setup.exe" becomes base + "/setup.exe", next to latest.json.
  chosen->address = resolve_installer_address(base, chosen->address);
  platform::out_line("[nimbra-get] 安装包: " + http::mask_password(chosen->address));
  if (manifest->version) platform::out_line("[nimbra-get] 版本: " + *manifest->version);
  return std::move(*chosen);
}

}  // namespace nimbra::installer
