#include "installer/signature_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "http/http.hpp"
#include "installer/signature.hpp"
#include "platform/console.hpp"

namespace nimbra::installer {
namespace {

std::string invalid(std::string_view reason) { return "安装包签名无效: " + std::string(reason); }

class MinisignCheck final : public http::DownloadCheck {
 public:
  MinisignCheck(MinisignKey key, MinisignSignature signature, std::string file_name, bool announce)
      : key_(key), signature_(std::move(signature)), file_name_(std::move(file_name)), announce_(announce) {}

  std::expected<void, std::string> finish(platform::LockedFile& file) override {
    Blake2b512Digest digest{};
    if (signature_.prehashed) {
      auto hashed = hash_file(file);
      if (!hashed) return std::unexpected(invalid(hashed.error()));
      digest = *hashed;
    }
    // The legacy form signs the file itself: it is mapped whole, from the
    // handle that keeps others out, until the verdict.
    std::optional<platform::FileView> whole;
    auto verdict = verify_minisign(key_, signature_, digest, [&file, &whole] { return map_whole(file, whole); });
    if (!verdict) return std::unexpected(invalid(verdict.error()));
    // The signature proves the bytes; the name it was made for, when it
    // gives one, must be the name they are saved and started under, so that
    // a signed file cannot be passed off as another (say a script as the
    // installer).
    if (auto named = signed_file_name(signature_.trusted_comment); named && *named != file_name_)
      return std::unexpected(invalid("the signature is for file \"" + std::string(*named) + "\", not for \"" +
                                     file_name_ + "\""));
    if (announce_) platform::out_line("[nimbra-get] 安装包签名已验证: 公钥 " + key_id_text(key_.key_id));
    return {};
  }

 private:
  // Mapped a piece at a time, so that a large installer needs little
  // address space.
  static constexpr std::uint64_t hash_piece = 16u << 20;

  static std::expected<Blake2b512Digest, std::string> hash_file(const platform::LockedFile& file) {
    auto size = file.size();
    if (!size) return std::unexpected("reading the installer: " + size.error());
    Blake2b512 hash;
    for (std::uint64_t at = 0; at < *size; at += hash_piece) {
      auto view = file.map(at, static_cast<std::size_t>(std::min(hash_piece, *size - at)));
      if (!view) return std::unexpected("reading the installer: " + view.error());
      hash.update(view->bytes());
    }
    return hash.finish();
  }

  static WholeFile::Bytes map_whole(const platform::LockedFile& file, std::optional<platform::FileView>& view) {
    auto size = file.size();
    if (!size) return std::unexpected("reading the installer: " + size.error());
    auto mapped = file.map(0, static_cast<std::size_t>(*size));
    if (!mapped) return std::unexpected("reading the installer: " + mapped.error());
    view = std::move(*mapped);
    return view->bytes();
  }

  MinisignKey key_;
  MinisignSignature signature_;
  std::string file_name_;
  bool announce_;
};

}  // namespace

std::expected<std::unique_ptr<http::DownloadCheck>, std::string> make_installer_check(std::string_view public_key,
                                                                                      const InstallerEntry& entry,
                                                                                      bool announce) {
  if (public_key.empty()) return nullptr;
  auto key = parse_minisign_key(public_key);
  if (!key) return std::unexpected(invalid("the built-in public key: " + key.error()));
  if (!entry.signature) return std::unexpected("安装包缺少签名: " + http::mask_password(entry.address));
  auto signature = parse_minisign_signature(*entry.signature);
  if (!signature) return std::unexpected(invalid(signature.error()));
  if (signature->key_id != key->key_id)
    return std::unexpected(invalid("signed by key " + key_id_text(signature->key_id) + ", expected key " +
                                   key_id_text(key->key_id)));
  return std::make_unique<MinisignCheck>(*key, std::move(*signature), installer_file_name(entry.address), announce);
}

}  // namespace nimbra::installer
