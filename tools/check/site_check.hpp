#pragma once
// The program's path through a channel site, step by step, as one copy meets
// it: its host, channel, installer key and roots. Nothing is ever started;
// what is downloaded goes into a temporary folder that is removed after.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"

namespace nimbra::check {

struct Target {
  std::optional<std::string> file;  // the copy, when one was given
  std::string host;
  std::string field;         // the channel as stamped (the 16-byte field, or a code given by hand)
  std::string public_key;    // the installer key; empty: the copy checks no signature
  std::string key_id;        // as the copy's build facts name it, or "none"
  std::vector<std::string> roots;  // DER certificates the copy trusts
  std::string roots_text;          // e.g. "its 142 built-in roots"
  std::vector<Step> copy_steps;    // what was found reading the copy
};

// Called with (what, bytes so far, total) while a file downloads.
using ProgressShown = std::function<void(const std::string&, std::uint64_t, std::optional<std::uint64_t>)>;

[[nodiscard]] Report check_site(const Target& target, const ProgressShown& progress);

}  // namespace nimbra::check
