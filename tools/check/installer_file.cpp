/*
 * Works out what a downloaded installer file really is: empty, a Windows PE program, an MSI
 * package, a ZIP archive, an HTML page, a script, text or unknown data, with a short description
 * for people. inspect reads the first 4096 bytes through a Source, which is either a FileSource
 * over an open stream or a MemorySource over bytes, and it tests signatures in a fixed order.
 * Files that start with MZ go to PeReader, which fills the InstallerFile in place and records only
 * the first damage it finds. inspect_installer checks the path first and rejects the result if any
 * read came up short.
 */
#include "installer_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

namespace nimbra::check {
namespace {

using Kind = InstallerFile::Kind;
using Machine = InstallerFile::Machine;

// The file's bytes, read a piece at a time.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Up to n bytes from offset: fewer at the end of the data, none past it.
  [[nodiscard]] virtual std::string read(std::uint64_t offset, std::size_t n) = 0;
};

class MemorySource final : public Source {
 public:
  // Only views the bytes, so they must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string read(std::uint64_t offset, std::size_t n) override {
    if (offset >= bytes_.size()) return {};
    return std::string(bytes_.substr(static_cast<std::size_t>(offset), n));
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public Source {
 public:
  // Reads are bounded by the size taken from the file system, not by the stream.
  FileSource(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::string read(std::uint64_t offset, std::size_t n) override {
    if (offset >= size_) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::string out(n, '\0');
    // A previous short read leaves eof or fail set, and seekg would then do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(n));
    // The short string still goes back to the reader, which treats it as a truncated file;
    // inspect_installer then throws away the whole result because failed() is set.
    if (static_cast<std::size_t>(in_.gcount()) != n) {
      failed_ = true;  // shorter than its size said: changed under us, or an I/O error
      out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
    }
    return out;
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  bool failed_ = false;
};

// There is no bounds check here; each caller in this file makes sure at + 1 (or at + 3 for le32)
// lies inside b.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// Only s is folded to lower case, so prefix must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

bool contains_nocase(std::string_view s, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (starts_with_nocase(s.substr(i), needle)) return true;
  return false;
}

// "0x" and upper-case hex digits, at least `digits` of them.
std::string hex(std::uint64_t value, std::size_t digits = 1) {
  // Sixteen hex digits hold any 64-bit value, and the lower-case digits from to_chars are raised
  // to upper case. Example: hex(0x14C, 4) gives "0x014C".
  std::array<char, 16> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16).ptr;
  std::string out(buffer.data(), end);
  for (char& c : out) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  if (out.size() < digits) out.insert(0, digits - out.size(), '0');
  return "0x" + out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Valid UTF-8 without NUL. A window cut from a longer file may end inside a
// character; `more` says the file goes on.
bool is_text(std::string_view s, bool more) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong two-byte forms, and lead bytes from F5 up would go past
    // U+10FFFF, so both are rejected outright.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    for (std::size_t k = 1; k < len; ++k) {
      // A character cut off by the end of the window is accepted only when the file goes on; at
      // the true end of the file it is not text.
      if (i + k >= s.size()) return more;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // After the second byte, cp holds the lead bits plus six more. Example: ED A0 gives 0xD << 6
      // | 0x20 = 0x360, the first surrogate, so the range 0x360..0x37F covers U+D800..U+DFFF.
      cp = cp << 6 | (cc & 0x3F);
      // Overlong forms, surrogates and code points past U+10FFFF are caught
      // as soon as the second byte is in.
      if (k == 1 && ((len == 3 && cp < 0x20) || (len == 3 && cp >= 0x360 && cp <= 0x37F) ||
                     (len == 4 && (cp < 0x10 || cp > 0x10F))))
        return false;
    }
    i += len;
  }
  return true;
}

// The first line of a script, for people: printable ASCII only, shortened.
std::string first_line(std::string_view s) {
  std::string line;
  for (char c : s) {
    // Stops at the first line end. A control byte or non-ASCII byte before it gives an empty
    // string, which inspect shows as a bare "script".
    if (c == '\r' || c == '\n') break;
    if (c < 0x20 || c > 0x7E) return {};
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Example: a 50-character line becomes its first 37 characters plus "...", 40 characters in all.
  if (line.size() > 40) line = line.substr(0, 37) + "...";
  return line;
}

// ---------------------------------------------------------------------------
// Application manifests

void append_utf8(std::string& out, std::uint32_t cp) {
  // There is no surrogate check here; manifest_text replaces lone surrogates with U+FFFD before it
  // calls this.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A manifest is UTF-8 (with or without a BOM) or UTF-16LE (with or without
// one: a UTF-16 manifest starts with '<' or white space, so its second byte
// is 0).
std::string manifest_text(std::string_view raw) {
  if (raw.starts_with("\xEF\xBB\xBF")) return std::string(raw.substr(3));
  // Without a BOM, a non-zero first byte followed by a zero byte is taken as UTF-16LE, for example
  // '<' followed by a zero byte.
  const bool utf16 = raw.starts_with("\xFF\xFE") || (raw.size() >= 2 && raw[0] != 0 && raw[1] == 0);
  if (!utf16) return std::string(raw);
  if (raw.starts_with("\xFF\xFE")) raw.remove_prefix(2);
  std::string out;
  out.reserve(raw.size() / 2);
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t u = le16(raw, i);
    // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < raw.size()) {
      const std::uint32_t low = le16(raw, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // a lone surrogate
    append_utf8(out, u);
  }
  return out;
}

// Returns the part after the last colon, so ns:requestedExecutionLevel and requestedExecutionLevel
// match alike.
std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// level="..." of the first requestedExecutionLevel element, with or without
// a namespace prefix, attributes in any order, either quote. Comments and
// CDATA are skipped, so an element written inside one does not count.
std::optional<std::string> execution_level(std::string_view xml) {
  auto is_name_end = [](char c) { return is_space(c) || c == '/' || c == '>' || c == '='; };
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    const auto rest = xml.substr(i);
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
      // rest[2] is '-' only for a comment. An unclosed comment or CDATA section ends the search
      // with no level.
      const auto end = xml.find(rest[2] == '-' ? "-->" : "]]>", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    ++i;
    std::size_t j = i;
    while (j < xml.size() && !is_name_end(xml[j])) ++j;
    const auto name = xml.substr(i, j - i);
    i = j;
    // Closing tags, declarations, processing instructions and every other element are passed over,
    // and the search resumes at the next '<'.
    if (name.empty() || name.front() == '/' || name.front() == '?' || name.front() == '!' ||
        local_name(name) != "requestedExecutionLevel")
      continue;
    // Its attributes, up to the end of the tag.
    for (;;) {
      while (i < xml.size() && is_space(xml[i])) ++i;
      // If the end of the first requestedExecutionLevel tag comes without a level attribute, there
      // is no level; later elements are not tried.
      if (i >= xml.size() || xml[i] == '>' || xml[i] == '/') return std::nullopt;
      j = i;
      while (j < xml.size() && !is_name_end(xml[j])) ++j;
      const auto attribute = xml.substr(i, j - i);
      i = j;
      while (i < xml.size() && is_space(xml[i])) ++i;
      // An attribute without '=' or without a quoted value makes the tag unreadable and ends the
      // search.
      if (i >= xml.size() || xml[i] != '=') return std::nullopt;
      ++i;
      while (i < xml.size() && is_space(xml[i])) ++i;
      if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
      // The value ends at the next quote of the same kind, so the other kind of quote may appear
      // inside it.
      const auto close = xml.find(xml[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const auto value = xml.substr(i + 1, close - i - 1);
      i = close + 1;
      if (local_name(attribute) == "level") return std::string(value);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Portable executables

constexpr std::uint16_t kMachineAmd64 = 0x8664;
// These are machine, optional-header magic, characteristics flag, resource type and data-directory
// index values from the PE format; the two directory constants index directories_.
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMachineArm64 = 0xAA64;
constexpr std::uint16_t kPe32 = 0x10B;
constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr std::uint16_t kFileExecutable = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kRtManifest = 24;
constexpr std::uint32_t kCreateProcessManifestId = 1;
constexpr std::uint32_t kDirResource = 2;
constexpr std::uint32_t kDirCertificates = 4;
// Far more than any real installer holds at the levels read here; a
// directory that claims more is garbage, not worth reading.
constexpr std::uint32_t kMaxResourceEntries = 4096;
// A manifest larger than 1 MiB is refused before any of it is read.
constexpr std::uint32_t kMaxManifestSize = 1 << 20;

// Holds a section header's name (cut at its first NUL), its virtual address, and the range of its
// data in the file.
struct Section {
  std::string name;
  std::uint32_t address = 0;  // RVA
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

// Walks a PE image through src_ and writes what it finds into out_. Each step needs header fields
// read by the steps before it, so run() calls them once, in order.
class PeReader {
 public:
  PeReader(Source& src, InstallerFile& out) : src_(src), out_(out) {}

  // MZ without a PE header: a DOS or 16-bit Windows program.
  [[nodiscard]] bool not_pe() const { return not_pe_; }

  void run() {
    // Set first, so that a damaged image is still reported as a Windows program.
    out_.kind = Kind::windows_program;
    if (!read_headers()) {
      if (not_pe_) return;
      // Once the file header has been read, the processor is known and can be named even if later
      // headers are bad.
      out_.what = machine_known_ ? describe() : "Windows program";
      out_.what += ", damaged";
      return;
    }
    // Startability comes from the headers alone. Only a section that runs past the file's end
    // clears it later; damage to the certificates or manifest leaves it as it is.
    out_.startable = loader_takes_it_;
    check_sections();
    check_certificates();
    read_manifest();
    out_.what = describe();
    if (out_.damaged) out_.what += ", damaged";
  }

 private:
  void damage(std::string why) {
    // Keeps only the first reason, so the message names the earliest problem in checking order.
    if (!out_.damaged) out_.damaged = std::move(why);
  }

  // DOS header, PE signature, file header, optional header, section table:
  // false when the loader could not get through them.
  bool read_headers() {
    const auto dos = src_.read(0, 64);
    if (dos.size() < 64) {
      damage("the file ends inside its DOS header (cut off?)");
      return false;
    }
    // The 32-bit value at 0x3C of the DOS header is the file offset of the PE signature.
    const std::uint64_t pe = le32(dos, 0x3C);
    const auto signature = src_.read(pe, 4);
    if (signature.size() < 4) {
      damage("the file ends before its PE header at " + hex(pe) + " (cut off?)");
      return false;
    }
    // Anything other than "PE" followed by two zero bytes means an MZ-only program. No damage is
    // recorded, and inspect rewrites the result.
    if (signature != std::string_view("PE\0\0", 4)) {
      not_pe_ = true;
      return false;
    }
    const auto file = src_.read(pe + 4, 20);
    if (file.size() < 20) {
      damage("the file ends inside its PE file header (cut off?)");
      return false;
    }
    // In the file header, the machine is at 0, the section count at 2, the optional header size at
    // 16 and the characteristics at 18.
    machine_ = le16(file, 0);
    machine_known_ = true;
    out_.machine = machine_ == kMachineAmd64   ? Machine::x86_64
                   : machine_ == kMachineI386  ? Machine::x86
                   : machine_ == kMachineArm64 ? Machine::arm64
                                               : Machine::other;
    const std::uint16_t sections = le16(file, 2);
    const std::uint16_t optional_size = le16(file, 16);
    characteristics_ = le16(file, 18);

    // The optional header follows the 4-byte signature and the 20-byte file header.
    const auto optional = src_.read(pe + 24, optional_size);
    if (optional.size() < optional_size) {
      damage("the file ends inside its PE optional header (cut off?)");
      return false;
    }
    if (optional.size() < 2) {
      damage("its PE optional header is missing");
      return false;
    }
    const std::uint16_t magic = le16(optional, 0);
    if (magic != kPe32 && magic != kPe32Plus) {
      damage("its PE optional header has the unknown magic " + hex(magic));
      return false;
    }
    // NumberOfRvaAndSizes sits at 92 in PE32 and at 108 in PE32+, whose wider fields come before
    // it; the subsystem is at 68 in both layouts.
    const std::size_t count_at = magic == kPe32 ? 92 : 108;
    if (optional.size() < count_at + 4) {
      damage("its PE optional header is " + std::to_string(optional.size()) + " bytes, too short");
      return false;
    }
    subsystem_ = le16(optional, 68);
    subsystem_known_ = true;
    const std::size_t directories_at = count_at + 4;
    // The count is bounded by the claimed count, by what fits after it in the header, and by the
    // 16 slots of directories_. Example: a 224-byte PE32 header has its directories at 96, with
    // room for (224 - 96) / 8 = 16.
    const std::size_t directories =
        std::min<std::size_t>({le32(optional, count_at), (optional.size() - directories_at) / 8, 16});
    for (std::size_t d = 0; d < directories; ++d)
      directories_[d] = {le32(optional, directories_at + d * 8), le32(optional, directories_at + d * 8 + 4)};

    // The section table follows the optional header at 40 bytes a section: virtual address at 12,
    // raw size at 16 and raw offset at 20.
    const auto table = src_.read(pe + 24 + optional_size, std::size_t{sections} * 40);
    if (table.size() < std::size_t{sections} * 40) {
      damage("the file ends inside its section table (cut off?)");
      return false;
    }
    for (std::size_t s = 0; s < sections; ++s) {
      const auto entry = std::string_view(table).substr(s * 40, 40);
      auto name = std::string(entry.substr(0, 8));
      name.resize(std::min(name.find('\0'), name.size()));
      sections_.push_back({std::move(name), le32(entry, 12), le32(entry, 16), le32(entry, 20)});
    }

    // A 64-bit processor needs the PE32+ layout, x86 the PE32 one: the
    // loader refuses the other.
    const bool wide = machine_ == kMachineAmd64 || machine_ == kMachineArm64;
    if ((wide && magic != kPe32Plus) || (machine_ == kMachineI386 && magic != kPe32)) {
      damage(std::string("its optional header is ") + (magic == kPe32 ? "PE32" : "PE32+") + " for a " +
             (wide ? "64" : "32") + "-bit processor");
      return false;
    }
    // Only x86-64 and x86 images count as startable, and only when they are marked executable, are
    // not a DLL, and have subsystem 2 or 3.
    loader_takes_it_ = (out_.machine == Machine::x86_64 || out_.machine == Machine::x86) &&
                       (characteristics_ & kFileExecutable) != 0 && (characteristics_ & kFileDll) == 0 &&
                       (subsystem_ == 2 || subsystem_ == 3);
    return true;
  }

  // The loader maps every section from the file: one that runs past its end
  // (a download cut off) is refused.
  void check_sections() {
    for (const auto& s : sections_) {
      // Sections with no file data are skipped. The sum is taken in 64 bits so that a huge offset
      // plus size cannot wrap.
      if (s.raw_size != 0 && std::uint64_t{s.raw_offset} + s.raw_size > src_.size()) {
        damage("section \"" + printable(s.name) + "\" runs past the end of the file (cut off?)");
        out_.startable = false;
        return;
      }
    }
  }

  // Its file offset and size are a file range, not an RVA. A signature cut
  // off at the end is what a truncated signed download looks like.
  void check_certificates() {
    const auto [offset, size] = directories_[kDirCertificates];
    // This is set from the size alone, before the range is checked.
    out_.authenticode = size != 0;
    if (size != 0 && std::uint64_t{offset} + size > src_.size())
      damage("its certificate table runs past the end of the file (cut off?)");
  }

  // The file offset of [rva, rva + length) when it lies whole in the file
  // data of one section.
  std::optional<std::uint64_t> file_offset(std::uint64_t rva, std::uint64_t length) const {
    for (const auto& s : sections_) {
      // Example: for a section at RVA 0x1000 with 0x200 bytes of data at file offset 0x400, 16
      // bytes at RVA 0x1080 map to file offset 0x480.
      if (rva >= s.address && rva - s.address + length <= s.raw_size) return s.raw_offset + (rva - s.address);
    }
    return std::nullopt;
  }

  // Reads exactly `length` bytes at an RVA, or says why not.
  std::optional<std::string> read_rva(std::uint64_t rva, std::uint32_t length, std::string_view what) {
    const auto at = file_offset(rva, length);
    if (!at) {
      damage("its " + std::string(what) + " (RVA " + hex(rva) + ", " + std::to_string(length) +
             " bytes) lies outside the sections' data");
      return std::nullopt;
    }
    // A short read here, where the file is shorter than the section table claims, becomes damage
    // rather than a partial string.
    auto bytes = src_.read(*at, length);
    if (bytes.size() < length) {
      damage("its " + std::string(what) + " runs past the end of the file (cut off?)");
      return std::nullopt;
    }
    return bytes;
  }

  // An entry in a resource directory. A set high bit in name marks a string name, so is_id matches
  // only numeric ids. A set high bit in target marks a subdirectory, and offset() is relative to
  // the resource root.
  struct Entry {
    std::uint32_t name;
    std::uint32_t target;
    [[nodiscard]] bool is_id(std::uint32_t id) const { return (name & 0x80000000u) == 0 && name == id; }
    [[nodiscard]] bool is_directory() const { return (target & 0x80000000u) != 0; }
    [[nodiscard]] std::uint32_t offset() const { return target & 0x7FFFFFFFu; }
  };

  std::optional<std::vector<Entry>> directory(std::uint64_t offset) {
    const auto header = read_rva(resources_ + offset, 16, "resource directory");
    if (!header) return std::nullopt;
    // The named and id entry counts sit at offsets 12 and 14 of the 16-byte header, and both kinds
    // of entry are read.
    const std::uint32_t count = std::uint32_t{le16(*header, 12)} + le16(*header, 14);
    // The cap stops a bogus header from making the next read cover up to 131070 entries.
    if (count > kMaxResourceEntries) {
      damage("a resource directory claims " + std::to_string(count) + " entries");
      return std::nullopt;
    }
    const auto raw = read_rva(resources_ + offset + 16, count * 8, "resource directory");
    if (!raw) return std::nullopt;
    std::vector<Entry> entries;
    for (std::uint32_t e = 0; e < count; ++e) entries.push_back({le32(*raw, e * 8), le32(*raw, e * 8 + 4)});
    return entries;
  }

  // Type 24, then a name (the one the loader reads for a process, id 1,
  // else the first), then the first language. The walk goes exactly three
  // levels down, so a directory that points back at itself ends it.
  void read_manifest() {
    const auto [rva, size] = directories_[kDirResource];
    if (rva == 0 || size == 0) return;
    // This is the RVA of the resource tree's root; every directory offset and data-entry offset
    // inside the tree is added to it.
    resources_ = rva;
    const auto types = directory(0);
    if (!types) return;
    const auto type = std::ranges::find_if(*types, [](const Entry& e) { return e.is_id(kRtManifest); });
    if (type == types->end()) return;
    // Set as soon as a manifest type is present, even if the rest of the tree is damaged.
    out_.has_manifest = true;
    if (!type->is_directory()) return damage("its manifest resource type is not a directory");
    const auto names = directory(type->offset());
    if (!names) return;
    if (names->empty()) return damage("its manifest resource directory is empty");
    const auto name = std::ranges::find_if(*names, [](const Entry& e) { return e.is_id(kCreateProcessManifestId); });
    // Falls back to the first name when id 1 is missing.
    const auto& chosen = name != names->end() ? *name : names->front();
    if (!chosen.is_directory()) return damage("its manifest resource has no language directory");
    const auto languages = directory(chosen.offset());
    if (!languages) return;
    if (languages->empty()) return damage("its manifest resource has no language");
    if (languages->front().is_directory())
      return damage("its resource directory nests deeper than type, name and language");
    // The 16-byte data entry holds the manifest's RVA at 0 and its size at 4. That RVA is
    // image-relative and is not added to resources_.
    const auto data = read_rva(resources_ + languages->front().offset(), 16, "manifest resource entry");
    if (!data) return;
    const std::uint32_t data_rva = le32(*data, 0);
    const std::uint32_t data_size = le32(*data, 4);
    if (data_size > kMaxManifestSize)
      return damage("its manifest resource claims " + std::to_string(data_size) + " bytes, too many for a manifest");
    const auto manifest = read_rva(data_rva, data_size, "manifest");
    if (!manifest) return;
    // Left empty when the manifest names no level or cannot be parsed.
    out_.execution_level = execution_level(manifest_text(*manifest));
  }

  // Section names come from the file, so bytes outside printable ASCII become '?' in messages.
  static std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) out += c >= 0x20 && c <= 0x7E ? c : '?';
    return out;
  }

  std::string describe() const {
    if (characteristics_ & kFileDll) return "Windows DLL, not a program";
    std::string processor;
    switch (out_.machine) {
      case Machine::x86_64: processor = "x86-64 "; break;
      case Machine::x86: processor = "x86 "; break;
      case Machine::arm64: processor = "ARM64 "; break;
      // The machine value is shown padded to four hex digits.
      case Machine::other: return "Windows program for another processor (machine " + hex(machine_, 4) + ")";
    }
    if ((characteristics_ & kFileExecutable) == 0) return processor + "Windows image not marked executable";
    std::string what = processor + "Windows program";
    // This is false only when header reading stopped before the subsystem was reached.
    if (!subsystem_known_) return what;
    if (subsystem_ == 2) what += " (GUI)";
    else if (subsystem_ == 3) what += " (console)";
    else what += " (subsystem " + std::to_string(subsystem_) + ", not GUI or console)";
    if (out_.machine == Machine::x86 && (subsystem_ == 2 || subsystem_ == 3)) what += ", runs under WoW64";
    return what;
  }

 private:
  Source& src_;
  InstallerFile& out_;
  bool not_pe_ = false;
  std::uint16_t machine_ = 0;
  bool machine_known_ = false;
  bool subsystem_known_ = false;
  std::uint16_t characteristics_ = 0;
  std::uint16_t subsystem_ = 0;
  bool loader_takes_it_ = false;
  // Holds the data directory (address, size) pairs by index. Entries past the header's count stay
  // zero, and the readers treat zero as absent.
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories_{};
  std::vector<Section> sections_;
  std::uint64_t resources_ = 0;
};

// Gives up to the first four bytes as space-separated two-digit hex without "0x"; for example,
// bytes 1 and 171 give "01 AB".
std::string hex_start(std::string_view head) {
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 4); ++i)
    out += (i ? " " : "") + hex(static_cast<unsigned char>(head[i]), 2).substr(2);
  return out;
}

InstallerFile inspect(Source& src) {
  InstallerFile out;
  if (src.size() == 0) {
    out.kind = Kind::empty;
    out.what = "empty file";
    return out;
  }
  // Every type except PE is judged from this window alone; PeReader reads further through src.
  const auto head = src.read(0, 4096);
  const std::string_view h = head;
  if (h.starts_with("MZ")) {
    PeReader pe(src, out);
    pe.run();
    if (!pe.not_pe()) return out;
    // An MZ file without a PE header is rebuilt from scratch, so nothing PeReader set survives and
    // its kind falls back to InstallerFile's default.
    out = InstallerFile{};
    out.what = "DOS or 16-bit program (MZ without a PE header)";
    return out;
  }
  if (h.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    out.kind = Kind::msi;
    out.what = "MSI package";
    return out;
  }
  if (h.starts_with("PK\x03\x04") || h.starts_with("PK\x05\x06")) {
    out.kind = Kind::zip;
    out.what = "ZIP archive";
    return out;
  }
  // Tells is_text whether the window ends before the file does.
  const bool more = src.size() > head.size();
  // A UTF-8 BOM and leading white space are skipped for the prefix tests, but is_text sees the
  // window as it is.
  const auto body = skip_space(h.starts_with("\xEF\xBB\xBF") ? h.substr(3) : h);
  const bool text = is_text(h, more);
  if (starts_with_nocase(body, "<!doctype html") || starts_with_nocase(body, "<html")) {
    out.kind = Kind::html;
    out.what = "HTML page";
    return out;
  }
  // "#!" and "@echo" mark a script even in data that is not text, while "powershell" and "rem "
  // count only when the window is text.
  if (body.starts_with("#!") || starts_with_nocase(body, "@echo") ||
      (text && (starts_with_nocase(body, "powershell") || starts_with_nocase(body, "rem ")))) {
    out.kind = Kind::script;
    const auto line = first_line(body);
    out.what = line.empty() ? "script" : "script (" + line + ")";
    return out;
  }
  // This comes after the script test, so a script that mentions <html is still a script; it
  // catches pages whose tag comes after other content in the first 1024 bytes.
  if (contains_nocase(h.substr(0, 1024), "<html")) {
    out.kind = Kind::html;
    out.what = "HTML page";
    return out;
  }
  if (text) {
    out.kind = Kind::text;
    out.what = "text";
    return out;
  }
  out.what = "unknown data (starts " + hex_start(h) + ")";
  return out;
}

}  // namespace

std::expected<InstallerFile, std::string> inspect_installer(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // A missing path becomes a no-such-file error even when status left ec clear.
  if (!ec && status.type() == std::filesystem::file_type::not_found)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return std::unexpected("cannot read " + file.string() + ": " + ec.message());
  if (std::filesystem::is_directory(status)) return std::unexpected(file.string() + " is a folder");
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(file.string() + " is not a regular file");
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected("cannot read " + file.string() + ": " + ec.message());
  // Cleared so that a stale errno is not reported as the reason the open failed.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    return std::unexpected("cannot open " + file.string() + ": " +
                           (error ? std::generic_category().message(error) : "unknown error"));
  }
  // The size taken before opening bounds every read, so a file that shrinks afterwards shows up as
  // failed().
  FileSource src(in, size);
  auto result = inspect(src);
  // Any short read during inspection throws away the result, since the description may rest on
  // bytes that were never read.
  if (src.failed()) return std::unexpected("reading " + file.string() + " failed");
  return result;
}

InstallerFile inspect_installer_bytes(std::string_view bytes) {
  // Memory reads never fail, so there is no error case.
  MemorySource src(bytes);
  return inspect(src);
}

}  // namespace nimbra::check
