#pragma once
// The two routes of a replacing move. The first is the system's ordinary
// replace-existing rename. When the system refuses it because something
// holds the destination (a virus scanner that opened the fresh file, say:
// a sharing violation or access denied), a second route renames an open
// handle of the source with POSIX semantics, which replaces a destination
// that others hold open with delete sharing. When both fail, the first
// route's error is the one reported.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/folders.hpp"

namespace nimbra::platform {

// Moves `from` onto `to`, replacing an existing file, by the two routes.
[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to);

// A failed route: the system's error code and its I/O error text.
struct RouteFailure {
  std::uint32_t code = 0;
  std::string text;
};

// Whether a refusal of the first route is worth the second.
bool worth_second_route(std::uint32_t code);

template <class First, class Second>
[[nodiscard]] std::expected<void, std::string> replace_by_two_routes(First first, Second second) {
  std::expected<void, RouteFailure> tried = first();
  if (tried) return {};
  if (worth_second_route(tried.error().code) && second()) return {};
  return std::unexpected(tried.error().text);
}

#ifdef _WIN32
// Moves the open file (a handle with DELETE access) onto `to`, replacing an
// existing file: the classic rename of an open file, or with POSIX semantics
// (Windows 10 1709 and later). Both routes of LockedFile::rename_replace.
[[nodiscard]] std::expected<void, RouteFailure> rename_open_file(void* handle, const Path& to, bool posix_semantics);
#endif

}  // namespace nimbra::platform
