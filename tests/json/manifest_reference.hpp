#pragma once
// The installer choice made the plain way, over the whole manifest parsed
// into a DOM with every platform entry kept: the rule that the streamed
// reader, which keeps only what can still be chosen, must agree with.
// A JSON object keeps the last of a repeated key, as the reader does.
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "installer/manifest.hpp"

namespace nimbra::test {

struct ReferenceChoice {
  std::string key;
  installer::InstallerEntry entry;
};

inline std::optional<std::string> reference_address(const boost::json::value& entry) {
  if (entry.is_string()) return std::string(entry.get_string());
  if (entry.is_object()) {
    const auto* url = entry.get_object().if_contains("url");
    if (url && url->is_string()) return std::string(url->get_string());
  }
  return std::nullopt;
}

inline std::optional<std::string> reference_signature(const boost::json::value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto* signature = entry.get_object().if_contains("signature");
  if (!signature || !signature->is_string()) return std::nullopt;
  return std::string(signature->get_string());
}

// The platforms value of a manifest in object or array form, or nullptr
// when it is absent or null.
inline const boost::json::value* reference_platforms(const boost::json::value& doc) {
  const boost::json::value* p = nullptr;
  if (doc.is_object()) p = doc.get_object().if_contains("platforms");
  else if (doc.is_array() && doc.get_array().size() > 1) p = &doc.get_array()[1];
  return p && !p->is_null() ? p : nullptr;
}

// `doc`: a manifest the reader accepted, parsed whole.
inline std::expected<ReferenceChoice, std::string> reference_choice(const boost::json::value& doc) {
  const boost::json::value* p = reference_platforms(doc);
  if (!p) return std::unexpected(std::string("latest.json 无 platforms"));
  // std::map orders its keys by their bytes as unsigned values.
  std::map<std::string, const boost::json::value*> platforms;
  for (const auto& kv : p->get_object()) platforms[std::string(kv.key())] = &kv.value();
  for (const char* key : {"windows-x86_64", "windows-x86_64-setup", "windows-x86_64-nsis"}) {
    auto it = platforms.find(key);
    if (it == platforms.end()) continue;
    if (auto address = reference_address(*it->second))
      return ReferenceChoice{key, {*address, reference_signature(*it->second)}};
  }
  for (const auto& [key, entry] : platforms)
    if (auto address = reference_address(*entry)) return ReferenceChoice{key, {*address, reference_signature(*entry)}};
  return std::unexpected(std::string("latest.json 未找到 windows 安装包 url"));
}

// Whether any preferred key's entry has an address: then the fallback is
// never looked at.
inline bool reference_has_preferred(const boost::json::value& doc) {
  const boost::json::value* p = reference_platforms(doc);
  if (!p || !p->is_object()) return false;
  for (const char* key : {"windows-x86_64", "windows-x86_64-setup", "windows-x86_64-nsis"}) {
    const auto* entry = p->get_object().if_contains(key);
    if (entry && reference_address(*entry)) return true;
  }
  return false;
}

}  // namespace nimbra::test
