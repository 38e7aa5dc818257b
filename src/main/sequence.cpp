/*
 * Runs the bootstrap steps in a fixed order: resolve the stamped channel, fetch its info, make the
 * app data folder and record the channel in it, cache the brand logo, find the installer address,
 * build its check, download the installer and launch it. Each step returns std::expected, and the
 * first error string is passed up unchanged. run_and_exit turns that result, or any exception that
 * escapes, into status 0 or the report from fail_and_exit.
 */
#include "main/sequence.hpp"

#include <exception>
#include <new>

#include "channel/info.hpp"
#include "channel/stamp.hpp"
#include "installer/download.hpp"
#include "installer/launch.hpp"
#include "installer/manifest.hpp"
#include "installer/signature_check.hpp"
#include "platform/console.hpp"
#include "platform/error_text.hpp"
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
  // The write's result already has the type expected<void, string>, so a failure is returned as it
  // is.
  if (auto r = state::write_channel_record(*folder, *channel); !r) return r;

  state::cache_brand_logo(*folder, *info);

  auto address = installer::find_installer_address();
  if (!address) return std::unexpected(address.error());

  // The check is built before anything is downloaded. It is then passed into download_installer
  // through get().
  auto check = installer::make_installer_check(installer::installer_public_key(), *address);
  if (!check) return std::unexpected(check.error());

  auto installer = installer::download_installer(*folder, address->address, check->get());
  if (!installer) return std::unexpected(installer.error());

  return installer::launch_installer(std::move(*installer));
}

std::string exception_reason(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    // This is reported with the system's own text, and no new exception message is built.
    return platform::io_error_text(platform::out_of_memory_code);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void fail_and_exit(std::string_view message) {
  platform::err_line("");
  platform::err_line("[nimbra-get] 失败: " + std::string(message));
  platform::err_line("按回车退出…");
  platform::discard_input_line();
  platform::exit_process(1);
}

void run_and_exit() {
  // A default-constructed expected holds success, and one of the two branches always overwrites
  // it.
  std::expected<void, std::string> outcome;
  try {
    outcome = run_sequence();
  } catch (...) {
    // What unwound the sequence has freed what it held, so the report has
    // room to be made.
    outcome = std::unexpected(exception_reason(std::current_exception()));
  }
  if (outcome) platform::exit_process(0);
  fail_and_exit(outcome.error());
}

}  // namespace nimbra
