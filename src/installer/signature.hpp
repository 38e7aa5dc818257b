#pragma once
// minisign signatures over the installer, checked with OpenSSL's libcrypto:
// Ed25519 over BLAKE2b-512 of the file ("ED"), or over the file itself in the
// legacy format ("Ed", `minisign -S -l`).
#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace nimbra::installer {

using MinisignKeyId = std::array<unsigned char, 8>;
using Blake2b512Digest = std::array<unsigned char, 64>;

struct MinisignKey {
  MinisignKeyId key_id;
  std::array<unsigned char, 32> public_key;
};

// A minisign public key given as the .pub file's base64 line, as the .pub
// file's text ("untrusted comment: ..." line, then that line), or as that text
// base64-encoded. White space around it is ignored; so is the comment, which
// nobody signed.
[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// The key id as minisign prints it: the 8 bytes read as a little-endian 64-bit
// number, in upper-case hex without leading zeros (Debian's minisign 0.11
// writes "%lX" into the .pub comment and its messages).
std::string key_id_text(const MinisignKeyId& id);

struct MinisignSignature {
  bool prehashed;  // "ED": signs BLAKE2b-512 of the file; legacy "Ed": the file itself
  MinisignKeyId key_id;
  std::array<unsigned char, 64> signature;
  std::string trusted_comment;                     // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature;  // over signature || trusted_comment
};

// The file name the trusted comment gives: minisign's default comment is
// "timestamp:N<TAB>file:NAME" (with "<TAB>hashed" for "ED"), NAME being the
// signed file's base name. The name is the text of a tab-separated field
// that starts with "file:"; none when no field does.
[[nodiscard]] std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

// The manifest's "signature": the text of a .minisig file, base64-encoded, or
// that text as is when it starts with "untrusted comment:". White space around
// it is ignored; lines end in LF or CRLF; base64 is the standard alphabet with
// its padding and nothing else, as minisign reads it.
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// BLAKE2b-512, fed piece by piece, so that no piece of the file need be held
// whole. An OpenSSL failure at any step makes finish() fail: it never yields
// a digest of something other than what was fed.
class Blake2b512 {
 public:
  Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  ~Blake2b512();

  void update(std::span<const char> bytes);
  // The digest of everything fed; the object is spent afterwards.
  [[nodiscard]] std::expected<Blake2b512Digest, std::string> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;  // null after a failure or finish()
  std::string failure_;
};

// Supplies the installer's whole content; called only for a legacy signature,
// which signs the bytes themselves. The bytes belong to the supplier and stay
// valid until verify_minisign returns. May be empty when legacy signatures
// are not to be accepted.
//
// The supplier must return exactly Bytes. A std::function of that type would
// also take a supplier returning std::expected<std::string, ...> and convert
// the result, leaving the span on a string that died with the call.
class WholeFile {
 public:
  using Bytes = std::expected<std::span<const char>, std::string>;

  WholeFile() = default;
  WholeFile(std::nullptr_t) {}
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, WholeFile> && std::same_as<std::invoke_result_t<F&>, Bytes>)
  WholeFile(F supplier) : supplier_(std::move(supplier)) {}

  explicit operator bool() const { return static_cast<bool>(supplier_); }
  Bytes operator()() const { return supplier_(); }

 private:
  std::function<Bytes()> supplier_;
};

// Checks in the order `minisign -V` does: the key id, the signature over the
// file (its BLAKE2b-512 for "ED", whole_file() for "Ed"), then the global
// signature over the signature bytes followed by the trusted comment. Any
// failure, OpenSSL's own included, is a short reason meant for the vendor.
[[nodiscard]] std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 const Blake2b512Digest& file_hash, const WholeFile& whole_file);

}  // namespace nimbra::installer
