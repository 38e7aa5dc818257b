#pragma once
// Installers signed with the vendor's minisign key: the check that a build
// with a key runs on every installer before it takes its name.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "installer/download.hpp"
#include "installer/manifest.hpp"

namespace nimbra::installer {

// The minisign public key installers must be signed with, as the build
// setting gives it; empty when this build checks no signature. Each
// executable defines it (public_key.cpp), so a test build can carry a key
// of its own.
std::string_view installer_public_key();

// The check for the chosen installer under `public_key`, or nullptr when the
// key is empty. Fails before anything is downloaded when the entry carries
// no signature, when it cannot be read, or when it names another key. A check
// that passes prints "[nimbra-get] 安装包签名已验证: 公钥 {key id}" unless
// `announce` is false.
[[nodiscard]] std::expected<std::unique_ptr<http::DownloadCheck>, std::string> make_installer_check(
    std::string_view public_key, const InstallerEntry& entry, bool announce = true);

}  // namespace nimbra::installer
