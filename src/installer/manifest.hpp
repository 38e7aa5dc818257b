#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "installer/latest_json.hpp"

namespace nimbra::installer {

// "https://<host>/nimbra/setup", no trailing slash.
std::string release_base_address();
// The same on another download host (the site checker's).
std::string release_base_address(std::string_view host);

// The chosen installer: its address and, when the entry is an object with
// a string "signature", that signature text.
struct InstallerEntry {
  std::string address;
  std::optional<std::string> signature;
};

// Picks the installer entry: the preferred Windows keys in order, else the
// first entry in key order that has an address (an entry's address is the
// entry itself when it is a string, else its "url" when that is a string).
// The address is raw.
[[nodiscard]] std::expected<InstallerEntry, std::string> choose_installer_entry(const LatestJson& manifest);

// An absolute http(s) address as is; anything else joined to the base after
// its leading "./" pieces are removed.
std::string resolve_installer_address(std::string_view base, std::string_view chosen);

// Fetches latest.json and returns the installer's entry with its absolute
// address, printing the manifest, installer and version lines.
[[nodiscard]] std::expected<InstallerEntry, std::string> find_installer_address();

}  // namespace nimbra::installer
