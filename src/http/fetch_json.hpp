#pragma once
// Fetches one JSON document into a record type, parsing the body as it
// arrives. Failures come back as finished messages naming the address.
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::http {

template <class T>
std::expected<T, std::string> fetch_json(std::string_view address);

}  // namespace nimbra::http
