#pragma once
// Fetches one JSON document into a record type, parsing the body as it
// arrives (the record reader sits below the client, in json/). Failures come back as finished messages naming the address.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "json/record.hpp"

namespace nimbra::http {

// Sees the response (status 2xx) before its body is read; for callers that
// report on what a request met.
using ResponseSeen = std::function<void(const HttpResponse&)>;

// The record's fields from the document at `address`, or the finished
// failure message: "请求失败 {}: {}", "HTTP {} ← {}" or "解析 JSON 失败 {}: {}".
[[nodiscard]] std::expected<std::vector<json::FieldValue>, std::string> fetch_record(
    std::string_view address, const json::RecordSchema& schema, const ResponseSeen& seen = {});

template <class T>
[[nodiscard]] std::expected<T, std::string> fetch_json(std::string_view address, const ResponseSeen& seen = {}) {
  auto fields = fetch_record(address, json::RecordTraits<T>::schema, seen);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return json::RecordTraits<T>::make(*fields);
}

}  // namespace nimbra::http
