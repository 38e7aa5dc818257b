#pragma once
// Fetches one JSON document into a record type, parsing the body as it
// arrives. Failures come back as finished messages naming the address.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace nimbra::json {

// The record's fields from the document at `address`, or the finished
// failure message: "请求失败 {}: {}", "HTTP {} ← {}" or "解析 JSON 失败 {}: {}".
[[nodiscard]] std::expected<std::vector<FieldValue>, std::string> fetch_record(std::string_view address,
                                                                               const RecordSchema& schema);

template <class T>
[[nodiscard]] std::expected<T, std::string> fetch_json(std::string_view address) {
  auto fields = fetch_record(address, RecordTraits<T>::schema);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return RecordTraits<T>::make(*fields);
}

}  // namespace nimbra::json
