#pragma once
// Fetches one JSON document into a record type, parsing the body as it
// arrives. Failures come back as finished messages naming the address.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "json/record.hpp"

namespace nimbra::json {

// Sees the response (status 2xx) before its body is read; for callers that
// report on what a request met.
using ResponseSeen = std::function<void(const http::HttpResponse&)>;

// The record's fields from the document at `address`, or the finished
// failure message: "请求失败 {}: {}", "HTTP {} ← {}" or "解析 JSON 失败 {}: {}".
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> fetch_record(std::string_view address,
                                                                               const RecordSchema& schema,
                                                                               const ResponseSeen& seen = {});

template <class T>
[[nodiscard]] std::expected<T, std::string> fetch_json(std::string_view address, const ResponseSeen& seen = {}) {
  auto fields = fetch_record(address, RecordTraits<T>::schema, seen);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RecordTraits<T>::make(*fields);
}

}  // namespace nimbra::json
