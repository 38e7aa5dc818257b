#include "installer/launch.hpp"

#include "platform/console.hpp"
#include "platform/process.hpp"

namespace nimbra::installer {

std::string exit_code_text(std::uint32_t code) {
  return "Some(" + std::to_string(static_cast<std::int32_t>(code)) + ")";
}

std::expected<void, std::string> launch_installer(platform::LockedFile installer) {
  platform::out_line("[nimbra-get] 启动安装程序…");
  platform::flush_out();  // the installer writes to the same console
  const platform::Path path = installer.path();
  auto code = platform::run_and_wait(path, &installer);
  platform::console_shared();  // it may have changed the console's code page
  if (!code) return std::unexpected("启动安装包失败: " + code.error());
  if (*code == 0)
    platform::out_line("[nimbra-get] 安装程序已结束。");
  else
    platform::err_line("[nimbra-get] 安装程序退出码: " + exit_code_text(*code));
  return {};
}

}  // namespace nimbra::installer
