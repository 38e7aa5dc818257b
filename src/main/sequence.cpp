#include "main/sequence.hpp"

#include "channel/info.hpp"
#include "channel/stamp.hpp"
#include "installer/download.hpp"
#include "installer/launch.hpp"
#include "installer/manifest.hpp"
#include "installer/signature_check.hpp"
#include "platform/console.hpp"
#include "state/app_data.hpp"
#include "state/logo.hpp"

namespace nimbra {

std::expected<void, std::string> run_sequence() {
  auto channel = channel::resolve_channel();
  if (!channel) return std::unexpected(channel.error());

  auto info = channel::fetch_channel_info(*channel);
  if (!info) return std::unexpected(info.error());

  auto folder = state::ensure_app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  if (auto r = state::write_channel_record(*folder, *channel); !r) return r;

  state::cache_brand_logo(*folder, *info);

  auto address = installer::find_installer_address();
  if (!address) return std::unexpected(address.error());

  auto check = installer::make_installer_check(installer::installer_public_key(), *address);
  if (!check) return std::unexpected(check.error());

  auto installer = installer::download_installer(*folder, address->address, check->get());
  if (!installer) return std::unexpected(installer.error());

  return installer::launch_installer(std::move(*installer));
}

void run_and_exit() {
  auto outcome = run_sequence();
  if (outcome) platform::exit_process(0);
  platform::write_err("\n[nimbra-get] 失败: " + outcome.error() + "\n");
  platform::write_err("按回车退出…\n");
  platform::discard_input_line();
  platform::exit_process(1);
}

}  // namespace nimbra
