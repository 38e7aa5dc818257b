// Fuzz entry point for the minisign key and signature readers and the check
// behind them: the key comes from the build, but the signature text comes from
// the release manifest, so from the network. Any text either reader takes
// must read the same in each form it accepts, and the check must fail closed
// for any bytes that get that far.
//
// Input layout:
//   byte 0    bit 0:    the key text is base64-encoded before it is read
//             bit 1:    the signature text is base64-encoded before it is read
//             bits 2-3: the installer the check sees (kFiles)
//   the rest  the key text, NUL, the signature text; without a NUL, the key
//             is the test key and the rest is the signature text
#include "fuzz/fuzz_support.hpp"
#include "installer/signature.hpp"
#include "support/base64.hpp"
#include "unit/signature_fixtures.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace nimbra::installer {
namespace {

namespace fx = signature_fixtures;
using fuzz::escaped;
using test::encode_base64;

constexpr std::uint8_t kEncodeKey = 0x01;
constexpr std::uint8_t kEncodeSignature = 0x02;

enum class FileMode { given, not_offered, unreadable, other };
constexpr FileMode kFiles[] = {FileMode::given, FileMode::not_offered, FileMode::unreadable, FileMode::other};
constexpr std::string_view kUnreadable = "the fuzzer's installer cannot be read";

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string show(const MinisignKey& k) { return "key " + hex(k.key_id) + " " + hex(k.public_key); }
std::string show(const MinisignSignature& s) {
  return std::string(s.prehashed ? "ED " : "Ed ") + hex(s.key_id) + " " + hex(s.signature) + " [" +
         escaped(s.trusted_comment) + "] " + hex(s.global_signature);
}
template <class T>
std::string show(const std::expected<T, std::string>& r) {
  return r ? show(*r) : "failure: " + escaped(r.error());
}

bool same(const MinisignKey& a, const MinisignKey& b) { return a.key_id == b.key_id && a.public_key == b.public_key; }
bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}
// Failures are one short line of printable ASCII: bytes of the input are
// shown in hex or quoted, never copied raw.
void check_reason(std::string_view reason, const std::string& what) {
  FUZZ_CHECK(!reason.empty() && reason.size() <= 200, what);
  FUZZ_CHECK(std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7F; }), what);
}

// The id as minisign prints it: upper-case hex of the little-endian number,
// no leading zeros.
void check_key_id_text(const MinisignKeyId& id, const std::string& what) {
  const std::string text = key_id_text(id);
  FUZZ_CHECK(!text.empty() && text.size() <= 16, what + "\nid text: " + text);
  FUZZ_CHECK(text == "0" || text.front() != '0', what + "\nid text: " + text);
  FUZZ_CHECK(std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }),
             what + "\nid text: " + text);
  std::uint64_t value = 0;
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  FUZZ_CHECK(std::stoull(text, nullptr, 16) == value, what + "\nid text: " + text);
}

std::expected<MinisignKey, std::string> read_key(std::string_view text) {
  auto key = parse_minisign_key(text);
  std::string what = "key text: " + escaped(text) + "\nread: " + show(key);
  if (!key) {
    FUZZ_CHECK(key.error().starts_with("not a minisign public key: "), what);
    check_reason(key.error(), what);
    return key;
  }
  check_key_id_text(key->key_id, what);
  // The same key in each form the reader takes: the .pub file's base64
  // line, the .pub file's text, that text base64-encoded.
  std::string bytes = "Ed";
  bytes.append(key->key_id.begin(), key->key_id.end());
  bytes.append(key->public_key.begin(), key->public_key.end());
  const std::string line = encode_base64(bytes);
  const std::string file = "untrusted comment: minisign public key " + key_id_text(key->key_id) + "\n" + line + "\n";
  for (const std::string& form : {line, file, encode_base64(file)}) {
    auto again = parse_minisign_key(form);
    FUZZ_CHECK(again && same(*again, *key), what + "\nform: " + escaped(form) + "\nread: " + show(again));
  }
  return key;
}

std::expected<MinisignSignature, std::string> read_signature(std::string_view text) {
  auto signature = parse_minisign_signature(text);
  std::string what = "signature text: " + escaped(text) + "\nread: " + show(signature);
  if (!signature) {
    check_reason(signature.error(), what);
    return signature;
  }
  check_key_id_text(signature->key_id, what);
  FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos, what);
  // The same signature as a .minisig file of its own and base64-encoded. CRLF
  // line ends, so that a CR that ends the trusted comment stays in it.
  std::string line = signature->prehashed ? "ED" : "Ed";
  line.append(signature->key_id.begin(), signature->key_id.end());
  line.append(signature->signature.begin(), signature->signature.end());
  std::string global(signature->global_signature.begin(), signature->global_signature.end());
  const std::string file = "untrusted comment: signature from the fuzzer\r\n" + encode_base64(line) +
                           "\r\ntrusted comment: " + signature->trusted_comment + "\r\n" + encode_base64(global) +
                           "\r\n";
  for (const std::string& form : {file, encode_base64(file)}) {
    auto again = parse_minisign_signature(form);
    FUZZ_CHECK(again && same(*again, *signature), what + "\nform: " + escaped(form) + "\nread: " + show(again));
  }
  return signature;
}

const Blake2b512Digest& digest_of(std::string_view file) {
  static const auto digest = [](std::string_view bytes) {
    Blake2b512 hash;
    hash.update(bytes);
    auto d = hash.finish();
    FUZZ_CHECK(d.has_value(), "BLAKE2b-512 of a fixed file failed: " + d.error());
    return *d;
  };
  static const Blake2b512Digest given = digest(fx::file), other = digest(fx::other_file);
  return file == fx::file ? given : other;
}

// One check as the download makes it. Returns the outcome and counts the
// reads of the whole file.
std::expected<void, std::string> verify(const MinisignKey& key, const MinisignSignature& signature, FileMode mode,
                                        const Blake2b512Digest& hash, int& reads) {
  const std::string_view file = mode == FileMode::other ? fx::other_file : fx::file;
  WholeFile whole;
  if (mode != FileMode::not_offered) {
    // The fixture files are static, so the span outlives the check.
    whole = [&reads, mode, file]() -> WholeFile::Bytes {
      ++reads;
      if (mode == FileMode::unreadable) return std::unexpected(std::string(kUnreadable));
      return std::span<const char>(file.data(), file.size());
    };
  }
  return verify_minisign(key, signature, hash, whole);
}

void check_verification(const MinisignKey& key, const MinisignSignature& signature, FileMode mode,
                        const std::string& inputs) {
  const Blake2b512Digest& hash = digest_of(mode == FileMode::other ? fx::other_file : fx::file);
  int reads = 0;
  auto result = verify(key, signature, mode, hash, reads);
  std::string what = inputs + "\nkey: " + show(key) + "\nsignature: " + show(signature) + "\nfile mode " +
                     std::to_string(static_cast<int>(mode)) + ": " +
                     (result ? std::string("verified") : "failure: " + escaped(result.error()));
  // OpenSSL's error queue is left empty: the TLS code reads it after its own calls.
  FUZZ_CHECK(ERR_peek_error() == 0, what);
  // Only a legacy signature reads the file, and only once.
  FUZZ_CHECK(reads <= (signature.prehashed || signature.key_id != key.key_id ? 0 : 1), what);
  if (signature.key_id != key.key_id) {
    FUZZ_CHECK(!result && result.error() == "signed by key " + key_id_text(signature.key_id) + ", expected " +
                                              key_id_text(key.key_id),
               what);
    return;
  }
  if (!result) {
    check_reason(result.error(), what);
    return;
  }
  FUZZ_CHECK(signature.prehashed || mode == FileMode::given || mode == FileMode::other, what);
  // A pass holds for this file and this trusted comment only.
  Blake2b512Digest changed_hash = hash;
  changed_hash[0] ^= 1;
  int ignored = 0;
  if (signature.prehashed) {
    auto other = verify(key, signature, mode, changed_hash, ignored);
    FUZZ_CHECK(!other && other.error() == "signature does not match the file", what);
  } else {
    FileMode other_file = mode == FileMode::given ? FileMode::other : FileMode::given;
    auto other = verify(key, signature, other_file, digest_of(fx::other_file), ignored);
    FUZZ_CHECK(!other && other.error() == "signature does not match the file", what);
  }
  MinisignSignature changed_comment = signature;
  changed_comment.trusted_comment += ' ';
  auto other = verify(key, changed_comment, mode, hash, ignored);
  FUZZ_CHECK(!other && other.error() == "trusted comment signature does not match", what);
  FUZZ_CHECK(ERR_peek_error() == 0, what);
}

}  // namespace
}  // namespace nimbra::installer

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbra::installer;
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string key_text(nimbra::signature_fixtures::key_pub);
  std::string signature_text(rest);
  if (std::size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    key_text = rest.substr(0, nul);
    signature_text = rest.substr(nul + 1);
  }
  if (flags & kEncodeKey) key_text = encode_base64(key_text);
  if (flags & kEncodeSignature) signature_text = encode_base64(signature_text);

  auto key = read_key(key_text);
  auto signature = read_signature(signature_text);
  if (key && signature) {
    check_verification(*key, *signature, kFiles[(flags >> 2) & 3],
                       "key text: " + escaped(key_text) + "\nsignature text: " + escaped(signature_text));
  }
  return 0;
}
