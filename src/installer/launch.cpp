#include "installer/launch.hpp"

#include "platform/console.hpp"
#include "platform/process.hpp"

namespace nimbra::installer {

std::string exit_code_text(std::uint32_t code) {
  return "Some(" + std::to_string(static_cast<std::int32_t>(code)) + ")";
}

std::expected<void, std::string> launch_installer(platform::LockedFile installer) {
  platform::write_out("[nimbra-get] 启动安装程序…\n");
  platform::flush_out();  // the installer writes to the same console
  const platform::Path path = installer.path();
  auto code = platform::run_and_wait(path, &installer);
  platform::console_shared();  // it may have changed the console's code page
  if (!code) return std::unexpected("启动安装包失败: " + code.error());
  if (*code == 0)
    platform::write_out("[nimbra-get] 安装程序已结束。\n");
  else
    platform::write_err("[nimbra-get] 安装程序退出码: " + exit_code_text(*code) + "\n");
  return {};
}

}  // namespace nimbra::installer
