#include "http/fetch_json.hpp"

#include "http/http.hpp"

namespace nimbra::http {
namespace {

// Reads as an empty body when a response comes without a stream.
class NoBody final : public BodyStream {
 public:
  std::expected<std::size_t, IoFailure> read(std::span<char>) override { return 0; }
};

}  // namespace

std::expected<std::vector<json::FieldValue>, std::string> fetch_record(std::string_view address,
                                                                       const json::RecordSchema& schema,
                                                                       const ResponseSeen& seen) {
  // The caller's text, but never a password: these messages reach the console.
  const std::string shown = mask_password(address);

  auto response = http_get(address);
  if (!response) return std::unexpected("请求失败 " + shown + ": " + response.error().text());

  const auto status = response->status;
  if (status < 200 || status > 299) return std::unexpected("HTTP " + std::to_string(status) + " ← " + shown);
  if (seen) seen(*response);

  NoBody none;
  BodyStream& body = response->body ? *response->body : none;
  auto fields = json::read_record(schema, body);
  if (!fields) return std::unexpected("解析 JSON 失败 " + shown + ": " + fields.error());
  return fields;
}

}  // namespace nimbra::http
