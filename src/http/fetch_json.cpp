#include "http/fetch_json.hpp"

#include "channel/channel_info.hpp"
#include "http/http.hpp"
#include "http/json_reader.hpp"
#include "installer/latest_json.hpp"

namespace nimbra::http {

namespace {

// Reads as an empty body when a response comes without a stream.
class NoBody final : public BodyStream {
 public:
  std::expected<std::size_t, IoFailure> read(std::span<char>) override { return 0; }
};

}  // namespace

template <class T>
std::expected<T, std::string> fetch_json(std::string_view address) {
  // The caller's text, but never a password: these messages reach the console.
  const std::string shown = mask_password(address);

  auto response = http_get(address);
  if (!response) return std::unexpected("请求失败 " + shown + ": " + response.error().text());

  const auto status = response->status;
  if (status < 200 || status > 299) {
    return std::unexpected("HTTP " + std::to_string(status) + " ← " + shown);
  }

  NoBody none;
  BodyStream& body = response->body ? *response->body : none;
  auto record = read_json<T>(body);
  if (!record) return std::unexpected("解析 JSON 失败 " + shown + ": " + record.error());
  return record;
}

template std::expected<ChannelInfo, std::string> fetch_json<ChannelInfo>(std::string_view);
template std::expected<LatestJson, std::string> fetch_json<LatestJson>(std::string_view);

}  // namespace nimbra::http
