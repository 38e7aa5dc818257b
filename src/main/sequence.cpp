#include "main/sequence.hpp"

#include "channel/stamp.hpp"
#include "platform/console.hpp"
#include "state/app_data.hpp"

namespace nimbra {

std::expected<void, std::string> run_sequence() {
  auto channel = channel::resolve_channel();
  if (!channel) return std::unexpected(channel.error());

  auto folder = state::ensure_app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  if (auto r = state::write_channel_record(*folder, *channel); !r) return r;

  return {};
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
