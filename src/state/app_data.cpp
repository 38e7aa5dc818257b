/*
 * Finds or creates the app folder under APPDATA and writes channel.json there: the record is built
 * as fixed-order JSON text, written through AtomicFile to a .tmp side file, then handed to
 * replace().
 */
#include "state/app_data.hpp"

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "state/timestamp.hpp"
#include "text/json_string.hpp"

namespace nimbra::state {
std::expected<platform::Path, std::string> ensure_app_data_dir() {
  auto appdata = platform::env_native("APPDATA");
  // Without APPDATA there is no folder to use, so the caller gets error text rather than a
  // fallback.
  if (!appdata) return std::unexpected(std::string("未找到 APPDATA 环境变量"));
  platform::Path folder = platform::join(platform::Path(*appdata), "xyz.vorlinde.nimbra");
  if (auto r = platform::create_folders(folder); !r) return std::unexpected("创建 AppData: " + r.error());
  return folder;
}

std::string channel_record_bytes(std::string_view channel, std::string_view bound_at) {
  // Members in ascending byte order of their keys.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"boundAt", bound_at}, {"channel", channel}, {"source", "bootstrap"}};
  // Layout: an opening brace line, each member on its own two-space indented line as key, ": ",
  // value, joined by ",\n", then a closing brace with no newline after it.
  std::string out = "{\n";
  bool first = true;
  for (auto [key, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    text::append_json_string(out, key);
    out += ": ";
    text::append_json_string(out, value);
  }
  out += "\n}";
  return out;
}

std::expected<void, std::string> write_channel_record(const platform::Path& folder, std::string_view channel) {
  platform::Path path = platform::join(folder, "channel.json");
  platform::Path tmp = platform::join(folder, "channel.json.tmp");
  std::string bytes = channel_record_bytes(channel, utc_timestamp_now());

  // Each step returns early on failure, so replace() runs only after all bytes are written and
  // finish() has flushed and closed the file.
  auto file = platform::AtomicFile::create(path, tmp);
  if (!file) return std::unexpected("写临时文件: " + file.error());
  if (auto r = file->write_all(bytes); !r) return std::unexpected(r.error());
  if (auto r = file->finish(); !r) return std::unexpected(r.error());
  if (auto r = file->replace(); !r) return std::unexpected("原子写入 channel.json: " + r.error());
  platform::out_line("[nimbra-get] 已写入 " + platform::path_text(path));
  return {};
}

}  // namespace nimbra::state
