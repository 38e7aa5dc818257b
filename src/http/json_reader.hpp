#pragma once
// Reads a response body into one of the program's JSON records
// (ChannelInfo, LatestJson).
#include <expected>
#include <string>

#include "http/http.hpp"

namespace nimbra::http {

// The record, or the reason text for the fetch failure message:
// "Failed to read JSON: ..." or, for a read that timed out, its own text.
template <class T>
std::expected<T, std::string> read_json(BodyStream& body);

}  // namespace nimbra::http
