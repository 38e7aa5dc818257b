#pragma once
// The release manifest, latest.json.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace nimbra {

// The platform keys an installer is looked for under first, in this order.
inline constexpr std::array<std::string_view, 3> kPreferredPlatforms = {
    "windows-x86_64", "windows-x86_64-setup", "windows-x86_64-nsis"};

// What the program reads of one platform entry.
struct PlatformEntry {
  std::optional<std::string> address;    // the entry when it is a string, else its "url" when that is a string
  std::optional<std::string> signature;  // its "signature", when the entry is an object and that is a string

  bool operator==(const PlatformEntry&) const = default;
};

struct KeyedPlatformEntry {
  std::string key;
  PlatformEntry entry;

  bool operator==(const KeyedPlatformEntry&) const = default;
};

// Of the "platforms" object, the entries an installer can be chosen from;
// the rest is read past. A key given twice counts with its last entry.
struct Platforms {
  // The entries of the preferred keys, in their order; absent when the key is.
  std::array<std::optional<PlatformEntry>, kPreferredPlatforms.size()> preferred;
  // The first key in byte order (bytes as unsigned values) whose entry has
  // an address, with that entry.
  std::optional<KeyedPlatformEntry> fallback;

  bool operator==(const Platforms&) const = default;
};

struct LatestJson {
  std::optional<std::string> version;
  std::optional<Platforms> platforms;

  bool operator==(const LatestJson&) const = default;
};

// Keeps, while "platforms" streams past, the preferred entries and the
// fallback so far. A key that comes again replaces its earlier entry; when
// that takes the address from the fallback so far, the entry that would
// follow it in key order may have been passed over unkept, and then, unless
// a preferred entry has an address, the document is refused rather than
// answered wrongly.
class PlatformsKeeper final : public json::MapKeeper {
 public:
  static std::unique_ptr<json::MapKeeper> make() { return std::make_unique<PlatformsKeeper>(); }

  std::span<const std::string_view> member_names() const override { return kMembers; }
  bool may_keep(std::string_view key_prefix) const override;
  void add(std::string key, json::MapEntry entry) override;
  void skipped(std::string_view key_prefix) override;
  std::string finish() override;

  Platforms take() { return std::move(kept_); }

 private:
  static constexpr std::array<std::string_view, 2> kMembers = {"url", "signature"};

  void passed_over(std::string_view key);

  Platforms kept_;
  // Every entry passed over that may have an address has a key no less than this.
  std::optional<std::string> floor_;
  // The last key whose repetition took the fallback's address.
  std::string repeated_;
};

}  // namespace nimbra

// How latest.json reads: "version" a string or null, "platforms" an object
// (read entry by entry, see PlatformsKeeper) or null.
template <>
struct nimbra::json::RecordTraits<nimbra::LatestJson> {
  static constexpr RecordField fields[] = {
      {"version", RecordField::Kind::text},
      {"platforms", RecordField::Kind::map, &PlatformsKeeper::make},
  };
  static constexpr RecordSchema schema{"struct LatestJson", fields};

  static LatestJson make(std::vector<FieldValue>& v) {
    LatestJson l{std::move(v[0].text), std::nullopt};
    if (v[1].map) l.platforms = static_cast<PlatformsKeeper&>(*v[1].map).take();
    return l;
  }
};
