/*
 * Reads minisign public keys and signatures from text, hashes the installer with BLAKE2b-512 and
 * checks Ed25519 signatures through OpenSSL's EVP interface. Key and signature text pass through
 * trim, split_lines and the strict decode_base64, and bytes are copied into fixed arrays only
 * after their lengths are checked. A caller parses key and signature, feeds the file to a
 * Blake2b512, finishes it and hands the digest to verify_minisign, which reads the whole file only
 * for a legacy "Ed" signature. Each OpenSSL failure goes through openssl_failure, which also
 * empties the thread's error queue.
 */
#include "installer/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/ascii.hpp"

namespace nimbra::installer {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// 42 bytes; key_from_bytes refuses any other length.
constexpr std::size_t key_bytes = 2 + 8 + 32;        // "Ed", key id, public key
// 74 bytes: the key's layout with a 64-byte signature after the 8-byte id.
constexpr std::size_t signature_bytes = 2 + 8 + 64;  // "ED" or "Ed", key id, signature

// Blanks and line ends around a pasted or file-read text do not count.
using nimbra::text::line_whitespace;
using nimbra::text::trim;

// Lines split at LF, each with one CR before its LF removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Text with no LF yields one line, the whole text. An LF at the very end would add an empty last
  // line, which callers avoid by trimming first.
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// -1 for anything outside the alphabet, '=' and white space included, so decode_base64 deals with
// padding itself.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string hex_byte(unsigned char byte) {
  return {'0', 'x', text::hex_upper[byte >> 4], text::hex_upper[byte & 15]};
}

// Standard alphabet, padded, no white space, and unused bits zero: the one
// encoding of the bytes, as libsodium (which minisign uses) insists on.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Padded base64 is whole 4-character groups, so missing padding is refused here.
  if (text.size() % 4 != 0)
    return std::unexpected("invalid base64 (length " + std::to_string(text.size()) + " is not a multiple of 4)");
  // At most two trailing '=' are padding; any other '=' reaches base64_value and is refused as an
  // invalid character.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  // Each character adds 6 bits and a byte leaves once 8 are held, so held stays below 8 and bits
  // shifted out of the 32-bit word were emitted already.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    int value = base64_value(text[i]);
    if (value < 0) {
      auto byte = static_cast<unsigned char>(text[i]);
      std::string shown = byte > 0x20 && byte < 0x7f ? std::string("'") + text[i] + "'" : hex_byte(byte);
      return std::unexpected("invalid base64 (" + shown + " at offset " + std::to_string(i) + ")");
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // Leftover bits must be zero. "QQ==" gives 12 bits: 8 become 0x41 and the last 4 are zero, so it
  // passes; "QR==" leaves 0001 and is refused, so each byte string has one accepted encoding.
  if ((bits & ((1u << held) - 1)) != 0) return std::unexpected(std::string("invalid base64 (non-zero padding bits)"));
  return out;
}

// Copies exactly N bytes; every caller has checked the length first, so the source holds at least
// N.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

std::expected<MinisignKey, std::string> key_from_bytes(std::string_view bytes) {
  if (bytes.size() != key_bytes)
    return std::unexpected("it holds " + std::to_string(bytes.size()) + " bytes, expected " +
                           std::to_string(key_bytes));
  // The two first bytes name the algorithm; the key id starts at offset 2 and the public key at
  // 10.
  if (!bytes.starts_with("Ed")) return std::unexpected(std::string("unknown signature algorithm"));
  MinisignKey key;
  copy_bytes(key.key_id, bytes.substr(2, 8));
  copy_bytes(key.public_key, bytes.substr(10));
  return key;
}

std::expected<MinisignKey, std::string> key_from_file_text(std::string_view text) {
  auto lines = split_lines(trim(text, line_whitespace));
  // The comment line and the base64 line, nothing else; the comment is checked only for its
  // prefix.
  if (lines.size() != 2) return std::unexpected("expected 2 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(untrusted_prefix))
    return std::unexpected("first line does not start with \"" + std::string(untrusted_prefix) + "\"");
  auto bytes = decode_base64(lines[1]);
  if (!bytes) return std::unexpected(bytes.error());
  return key_from_bytes(*bytes);
}

// OpenSSL's reason for the failure just seen. Empties this thread's error
// queue, which the TLS code reads after its own calls.
std::string openssl_failure(std::string_view what) {
  // The newest error gives the reason; clearing the whole queue keeps stale entries from later
  // OpenSSL callers on this thread.
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return std::string(what) + ": " + reason;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// True for a valid signature, false for a mismatch, a failure when OpenSSL
// could not tell.
std::expected<bool, std::string> ed25519_verify(const std::array<unsigned char, 32>& public_key,
                                                const std::array<unsigned char, 64>& signature,
                                                std::span<const unsigned char> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return std::unexpected(openssl_failure("cannot load the Ed25519 key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(openssl_failure("cannot check the signature"));
  // No digest: OpenSSL's Ed25519 works only one-shot, hashing internally, so the check goes
  // through EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(openssl_failure("cannot check the signature"));
  static const unsigned char nothing = 0;  // never hand OpenSSL a null pointer for an empty message
  int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                message.empty() ? &nothing : message.data(), message.size());
  if (result == 1) return true;
  // 0 is a well-formed signature that does not match; its queued error is cleared so it counts as
  // a mismatch, not a failure.
  if (result == 0) {
    ERR_clear_error();
    return false;
  }
  return std::unexpected(openssl_failure("cannot check the signature"));
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  text = trim(text, line_whitespace);
  std::expected<MinisignKey, std::string> key;
  // This dispatch tests the prefix without its space; key_from_file_text then requires the full
  // prefix.
  if (text.starts_with("untrusted comment:")) {
    key = key_from_file_text(text);
  } else if (auto decoded = decode_base64(text); !decoded) {
    key = std::unexpected(decoded.error());
  } else if (decoded->starts_with("untrusted comment:")) {
    key = key_from_file_text(*decoded);
  } else {
    key = key_from_bytes(*decoded);
  }
  if (!key) return std::unexpected("not a minisign public key: " + key.error());
  return key;
}

std::string key_id_text(const MinisignKeyId& id) {
  std::uint64_t value = 0;
  // Little-endian: the last byte ends up most significant, so bytes 1A 02 and six zeros give
  // 0x21A, printed "21A".
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  std::string hex;
  do {
    hex.insert(hex.begin(), text::hex_upper[value & 15]);
    value >>= 4;
  } while (value != 0);
  return hex;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto fail = [](std::string why) {
    return std::unexpected("not a minisign signature: " + std::move(why));
  };
  text = trim(text, line_whitespace);
  if (text.empty()) return fail("empty");
  std::string decoded;
  // A .minisig text is taken as is; anything else must be base64 whose decoded, trimmed text is
  // one.
  if (!text.starts_with("untrusted comment:")) {
    auto bytes = decode_base64(text);
    if (!bytes) return fail(bytes.error());
    decoded = std::move(*bytes);
    // text now views decoded, which lives until return, so the split lines stay valid.
    text = trim(decoded, line_whitespace);
    if (!text.starts_with("untrusted comment:"))
      return fail("the decoded text does not start with \"untrusted comment:\"");
  }
  auto lines = split_lines(text);
  // Untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4) return fail("expected 4 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(untrusted_prefix))
    return fail("first line does not start with \"" + std::string(untrusted_prefix) + "\"");
  if (!lines[2].starts_with(trusted_prefix))
    return fail("third line does not start with \"" + std::string(trusted_prefix) + "\"");

  auto signature_line = decode_base64(lines[1]);
  if (!signature_line) return fail("signature line: " + signature_line.error());
  if (signature_line->size() != signature_bytes)
    return fail("signature line holds " + std::to_string(signature_line->size()) + " bytes, expected " +
                std::to_string(signature_bytes));
  auto global_line = decode_base64(lines[3]);
  if (!global_line) return fail("trusted comment signature line: " + global_line.error());
  if (global_line->size() != 64)
    return fail("trusted comment signature line holds " + std::to_string(global_line->size()) +
                " bytes, expected 64");

  // The lengths checked above keep the fixed copies below in bounds: 8 id bytes at offset 2, 64
  // signature bytes at 10.
  MinisignSignature signature;
  if (signature_line->starts_with("ED"))
    signature.prehashed = true;
  else if (signature_line->starts_with("Ed"))
    signature.prehashed = false;
  else
    return std::unexpected(std::string("unknown signature algorithm"));
  std::string_view line = *signature_line;
  copy_bytes(signature.key_id, line.substr(2, 8));
  copy_bytes(signature.signature, line.substr(10));
  // Only the text after the prefix, which is what the global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_bytes(signature.global_signature, *global_line);
  return signature;
}

// On a setup failure the reason stays in failure_ and ctx_ is null, so update ignores input and
// finish reports that reason.
Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) {
    failure_ = openssl_failure("BLAKE2b-512");
    return;
  }
  const EVP_MD* md = EVP_blake2b512();
  if (md == nullptr || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    failure_ = openssl_failure("BLAKE2b-512");
    ctx_.reset();
  }
}

Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

// Defined here, where OpenSSL is included, so the header needs only the forward-declared context
// type.
void Blake2b512::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

void Blake2b512::update(std::span<const char> bytes) {
  // After a failure nothing more is hashed; an empty span skips the OpenSSL call.
  if (!ctx_ || bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    failure_ = openssl_failure("BLAKE2b-512");
    ctx_.reset();
  }
}

std::expected<Blake2b512Digest, std::string> Blake2b512::finish() {
  if (!ctx_) return std::unexpected(failure_.empty() ? std::string("BLAKE2b-512: already finished") : failure_);
  Blake2b512Digest digest;
  unsigned int size = 0;
  int done = EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
  // Freed whatever the outcome, so a second finish reports the stored failure or "already
  // finished".
  ctx_.reset();
  // Kept in failure_ so a repeated finish repeats the reason.
  if (done != 1) return std::unexpected(failure_ = openssl_failure("BLAKE2b-512"));
  if (size != digest.size())
    return std::unexpected(failure_ = "BLAKE2b-512: digest of " + std::to_string(size) + " bytes");
  return digest;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 const Blake2b512Digest& file_hash, const WholeFile& whole_file) {
  // A wrong key id is refused before any cryptography, both ids shown as minisign prints them.
  if (signature.key_id != key.key_id)
    return std::unexpected("signed by key " + key_id_text(signature.key_id) + ", expected " +
                           key_id_text(key.key_id));

  std::expected<bool, std::string> file_matches;
  if (signature.prehashed) {
    file_matches = ed25519_verify(key.public_key, signature.signature, file_hash);
  } else {
    // An empty supplier means legacy signatures are refused without reading the file.
    if (!whole_file) return std::unexpected(std::string("legacy signature (minisign -l) is not accepted"));
    auto content = whole_file();
    if (!content) return std::unexpected(content.error());
    file_matches = ed25519_verify(key.public_key, signature.signature,
                                  {reinterpret_cast<const unsigned char*>(content->data()), content->size()});
  }
  if (!file_matches) return std::unexpected(file_matches.error());
  if (!*file_matches) return std::unexpected(std::string("signature does not match the file"));

  // The global signature covers the 64 signature bytes then the trusted comment, so an altered
  // comment fails here even after the file check passed.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  auto comment_matches =
      ed25519_verify(key.public_key, signature.global_signature,
                     {reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size()});
  if (!comment_matches) return std::unexpected(comment_matches.error());
  if (!*comment_matches) return std::unexpected(std::string("trusted comment signature does not match"));
  return {};
}

std::optional<std::string_view> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view prefix = "file:";
  // The first tab-separated field starting with "file:" wins:
  // "timestamp:1<TAB>file:setup.exe<TAB>hashed" gives "setup.exe". The result views
  // trusted_comment, which must outlive it.
  for (std::size_t start = 0;;) {
    std::size_t tab = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (field.starts_with(prefix)) return field.substr(prefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    start = tab + 1;
  }
}

}  // namespace nimbra::installer
