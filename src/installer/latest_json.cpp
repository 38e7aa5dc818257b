#include "installer/latest_json.hpp"

#include <algorithm>

#include "installer/manifest.hpp"

namespace nimbra {
namespace {

PlatformEntry summary(json::MapEntry& e) {
  switch (e.shape) {
    case json::MapEntry::Shape::string: return {std::move(e.text), std::nullopt};
    case json::MapEntry::Shape::object: return {std::move(e.members[0]), std::move(e.members[1])};
    case json::MapEntry::Shape::other: break;
  }
  return {};
}

// Whether every key that starts with `prefix` sorts after `key`.
bool after(std::string_view prefix, std::string_view key) {
  return prefix.compare(key.substr(0, prefix.size())) > 0;
}

// A key for a message: at most 100 bytes, never cut inside a UTF-8 sequence.
std::string shown_key(std::string_view key) {
  if (key.size() <= 100) return std::string(key);
  std::size_t end = 100;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return std::string(key.substr(0, end)) + "...";
}

}  // namespace

bool PlatformsKeeper::may_keep(std::string_view key_prefix) const {
  for (auto name : kPreferredPlatforms)
    if (name.starts_with(key_prefix)) return true;
  return !kept_.fallback || !after(key_prefix, kept_.fallback->key);
}

void PlatformsKeeper::add(std::string key, json::MapEntry entry) {
  PlatformEntry e = summary(entry);
  for (std::size_t i = 0; i < kPreferredPlatforms.size(); ++i)
    if (key == kPreferredPlatforms[i]) kept_.preferred[i] = e;
  auto& fallback = kept_.fallback;
  if (e.address) {
    if (!fallback || key < fallback->key) {
      if (fallback) passed_over(fallback->key);
      fallback = KeyedPlatformEntry{std::move(key), std::move(e)};
    } else if (key == fallback->key) {
      fallback->entry = std::move(e);
    } else {
      passed_over(key);
    }
  } else if (fallback && key == fallback->key) {
    repeated_ = std::move(fallback->key);
    fallback.reset();
  }
}

void PlatformsKeeper::skipped(std::string_view key_prefix) {
  // Only the bytes that put the key after the fallback count, so that the
  // bound does not depend on how much of the key was read.
  const std::string& key = kept_.fallback->key;
  auto differ = std::mismatch(key_prefix.begin(), key_prefix.end(), key.begin(), key.end()).first;
  passed_over(key_prefix.substr(0, static_cast<std::size_t>(differ - key_prefix.begin()) + 1));
}

void PlatformsKeeper::passed_over(std::string_view key) {
  if (!floor_ || key < *floor_) floor_ = std::string(key);
}

std::string PlatformsKeeper::finish() {
  for (const auto& e : kept_.preferred)
    if (e && e->address) return {};
  // The fallback is known when every entry passed over sorts after it.
  if (!floor_ || (kept_.fallback && kept_.fallback->key <= *floor_)) return {};
  return "duplicate platform `" + shown_key(repeated_) +
         "` without an address: the entry that follows it in key order was not kept";
}

// The choice from what the reading kept: beside the keeper, which must keep
// what it looks at.
namespace installer {

std::expected<InstallerEntry, std::string> choose_installer_entry(const LatestJson& manifest) {
  if (!manifest.platforms) return std::unexpected(std::string("latest.json 无 platforms"));
  const auto& platforms = *manifest.platforms;
  for (const auto& entry : platforms.preferred)
    if (entry && entry->address) return InstallerEntry{*entry->address, entry->signature};
  if (const auto& fallback = platforms.fallback)
    return InstallerEntry{*fallback->entry.address, fallback->entry.signature};
  return std::unexpected(std::string("latest.json 未找到 windows 安装包 url"));
}

std::string resolve_installer_address(std::string_view base, std::string_view chosen) {
  if (chosen.starts_with("http://") || chosen.starts_with("https://")) return std::string(chosen);
  while (chosen.starts_with("./")) chosen.remove_prefix(2);
  return std::string(base) + "/" + std::string(chosen);
}

}  // namespace installer

}  // namespace nimbra
