/*
 * Tests inspect_installer_bytes and inspect_installer. Both classify a download; for a PE image
 * they also report its processor, whether Windows would start it, the manifest's requested
 * execution level, whether a certificate table is present, and any damage. build assembles a
 * minimal PE image from an Image description, with the resource tree and the manifest at fixed
 * offsets, so each test can break one field by offset and compare the exact damage text. Further
 * tests feed non-PE bytes, every truncation of an image, files on disk and, when the environment
 * names a folder, installers made by real tools.
 */
#include "installer_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using nimbra::check::inspect_installer;
using nimbra::check::inspect_installer_bytes;
using nimbra::check::InstallerFile;
using Kind = InstallerFile::Kind;
using Machine = InstallerFile::Machine;

// Stores v little-endian at a byte offset; b must already reach at + 1, because indexing does not
// grow the string.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Writes the low half first, so put32(b, 0x3C, 0x80) writes 80 00 00 00.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// A minimal PE image: DOS header, PE header at kPe, one section ".rsrc" at
// file offset kRsrc (RVA kRsrcRva) holding, when there is a manifest, a
// resource directory type 24 -> name -> language 0x409 -> data entry ->
// the manifest's bytes. The offsets below let a test break any piece.
constexpr std::size_t kPe = 0x80;
// The headers fill the first 0x200 bytes, and the single section's raw data starts here.
constexpr std::size_t kRsrc = 0x200;
constexpr std::uint32_t kRsrcRva = 0x1000;
// Offsets of the resource tree inside the section: each directory has a 16-byte header followed by
// its one 8-byte entry, and the entry's second word is the one the hostile cases overwrite.
constexpr std::size_t kRootEntry = kRsrc + 16;  // at resource offset 0: the type entry
constexpr std::size_t kNameEntry = kRsrc + 40;  // at resource offset 24
constexpr std::size_t kLangEntry = kRsrc + 64;  // at resource offset 48
constexpr std::size_t kDataEntry = kRsrc + 72;  // at resource offset 72
// Directly after the 16-byte data entry at 72. The data entry stores the manifest's RVA as
// kRsrcRva + 88 = 0x1058, which the damage texts quote.
constexpr std::uint32_t kManifestOffset = 88;

// The defaults describe a startable x86-64 GUI program with a PE32+ header, no resources and no
// signature; tests override single fields with designated initializers.
struct Image {
  std::uint16_t machine = 0x8664;
  std::uint16_t magic = 0x20B;
  std::uint16_t characteristics = 0x0022;  // executable, large address aware
  // Judging by the header cases, 2 reads as GUI, 3 as console, and 1 as neither.
  std::uint16_t subsystem = 2;
  std::optional<std::string> manifest = std::nullopt;
  // The id of the name-level entry; a manifest under id 2 reads just like id 1.
  std::uint32_t manifest_id = 1;
  std::string certificates = {};  // appended after the section, as signing does
};

// Where the PE header's pieces are, for tests that break them.
constexpr std::size_t kSectionCount = kPe + 6;
// The PE signature takes 4 bytes and the file header 20, so the optional header begins at kPe +
// 24; the section count sits at +6 and the optional header's size at +20.
constexpr std::size_t kOptionalSize = kPe + 20;
constexpr std::size_t kOptional = kPe + 24;
// Reads the size back from the image, so the result follows any change a test makes. With build's
// 240-byte header it is 0x80 + 24 + 240 = 0x188.
std::size_t section_table(const std::string& b) {
  return kOptional + static_cast<unsigned char>(b[kOptionalSize]) + (static_cast<unsigned char>(b[kOptionalSize + 1]) << 8);
}
// The data directories start 96 bytes into a PE32 optional header and 112 bytes into a PE32+ one,
// at 8 bytes each (RVA, size). Directory 2 is the resources and 4 is the certificate table.
std::size_t directory(std::uint16_t magic, int d) { return kOptional + (magic == 0x10B ? 96 : 112) + d * 8; }

std::string build(const Image& image) {
  const bool pe32 = image.magic == 0x10B;
  const std::uint16_t optional_size = pe32 ? 224 : 240;
  // Zero fill leaves every field build does not write at 0.
  std::string b(kRsrc, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kPe);
  b.replace(kPe, 4, std::string("PE\0\0", 4));
  put16(b, kPe + 4, image.machine);
  put16(b, kSectionCount, 1);
  put16(b, kOptionalSize, optional_size);
  put16(b, kPe + 22, image.characteristics);
  put16(b, kOptional, image.magic);
  put16(b, kOptional + 68, image.subsystem);
  put32(b, kOptional + (pe32 ? 92 : 108), 16);

  // Without a manifest the section is 0x200 zero bytes and the resource directory entry stays
  // zero, which means no resources.
  std::string rsrc(0x200, '\0');
  if (image.manifest) {
    rsrc.resize(kManifestOffset + image.manifest->size());
    // Writes a directory header whose id-entry count (at +14) is 1, then that entry at +16: the
    // id, then a target whose high bit marks a subdirectory. A target without the high bit is the
    // offset of a data entry.
    auto dir = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
      put16(rsrc, at + 14, 1);  // one id entry
      put32(rsrc, at + 16, id);
      put32(rsrc, at + 20, target);
    };
    // The chain runs from type 24 at offset 0 to the directory at 24, then to the directory at 48,
    // and ends at the data entry at 72.
    dir(0, 24, 0x80000000u | 24);
    dir(24, image.manifest_id, 0x80000000u | 48);
    dir(48, 0x409, 72);
    put32(rsrc, 72, kRsrcRva + kManifestOffset);
    put32(rsrc, 76, static_cast<std::uint32_t>(image.manifest->size()));
    rsrc.replace(kManifestOffset, image.manifest->size(), *image.manifest);
    // Rounds up to whole 0x200 blocks; a 500-byte manifest gives 88 + 500 = 588, which becomes
    // 1024.
    rsrc.resize((rsrc.size() + 0x1FF) / 0x200 * 0x200, '\0');
    put32(b, directory(image.magic, 2), kRsrcRva);
    // The declared size covers the tree and the manifest together, from the section start to the
    // manifest's end.
    put32(b, directory(image.magic, 2) + 4, static_cast<std::uint32_t>(kManifestOffset + image.manifest->size()));
  }
  // The section header sits directly after the optional header: virtual size at +8, RVA at +12,
  // raw size at +16 and raw offset at +20. Both sizes equal the padded section.
  const std::size_t table = kOptional + optional_size;
  b.replace(table, 5, ".rsrc");
  put32(b, table + 8, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, table + 12, kRsrcRva);
  put32(b, table + 16, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, table + 20, kRsrc);
  b += rsrc;
  if (!image.certificates.empty()) {
    // The certificate table entry holds a file offset rather than an RVA, so it is the image size
    // before the table is appended.
    put32(b, directory(image.magic, 4), static_cast<std::uint32_t>(b.size()));
    put32(b, directory(image.magic, 4) + 4, static_cast<std::uint32_t>(image.certificates.size()));
    b += image.certificates;
  }
  return b;
}

// Widens ASCII to UTF-16LE by adding a zero byte after each character; the BOM FF FE is optional.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

const std::string kAsInvoker =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)"
    R"(<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>)"
    R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"
    R"(</requestedPrivileges></security></trustInfo></assembly>)";

// What the headers say about the processor, the kind of image and whether
// the loader takes it.
struct HeaderCase {
  // damaged says only whether any damage text is expected; the exact texts are checked in the
  // hostile cases.
  const char* name;
  Image image;
  Machine machine;
  bool startable;
  const char* what;
  bool damaged;
};

// In these cases only x86-64 and x86 executables with subsystem 2 or 3 and no DLL flag are
// startable. A header kind that does not match the machine keeps the description but adds ",
// damaged" and is not startable.
TEST(InstallerFileTest, HeadersDecideWhetherWindowsStartsIt) {
  const HeaderCase cases[] = {
      {"x64 GUI", {}, Machine::x86_64, true, "x86-64 Windows program (GUI)", false},
      {"x86 console", {.machine = 0x14C, .magic = 0x10B, .subsystem = 3}, Machine::x86, true,
       "x86 Windows program (console), runs under WoW64", false},
      {"ARM64", {.machine = 0xAA64}, Machine::arm64, false, "ARM64 Windows program (GUI)", false},
      {"x64 DLL", {.characteristics = 0x2022}, Machine::x86_64, false, "Windows DLL, not a program", false},
      {"x86 DLL", {.machine = 0x14C, .magic = 0x10B, .characteristics = 0x2102}, Machine::x86, false,
       "Windows DLL, not a program", false},
      {"ARM32", {.machine = 0x1C4, .magic = 0x10B}, Machine::other, false,
       "Windows program for another processor (machine 0x01C4)", false},
      {"native subsystem", {.subsystem = 1}, Machine::x86_64, false,
       "x86-64 Windows program (subsystem 1, not GUI or console)", false},
      {"not executable", {.characteristics = 0x0020}, Machine::x86_64, false,
       "x86-64 Windows image not marked executable", false},
      {"x64 with a PE32 header", {.magic = 0x10B}, Machine::x86_64, false, "x86-64 Windows program (GUI), damaged",
       true},
      {"x86 with a PE32+ header", {.machine = 0x14C}, Machine::x86, false,
       "x86 Windows program (GUI), runs under WoW64, damaged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = inspect_installer_bytes(build(c.image));
    EXPECT_EQ(f.kind, Kind::windows_program);
    EXPECT_EQ(f.machine, c.machine);
    EXPECT_EQ(f.startable, c.startable);
    EXPECT_EQ(f.what, c.what);
    // value_or("") prints the unexpected damage text, if there is one, without dereferencing an
    // empty optional.
    EXPECT_EQ(f.damaged.has_value(), c.damaged) << f.damaged.value_or("");
    // Images built without a manifest or certificates must report neither.
    EXPECT_FALSE(f.has_manifest);
    EXPECT_FALSE(f.authenticode);
  }
}

struct ManifestCase {
  const char* name;
  std::string manifest;
  std::optional<std::string> level;
  // Only the last case changes the default, to show that the name id does not matter.
  std::uint32_t id = 1;
};

// The level is read from the first requestedExecutionLevel element outside comments, in UTF-8 or
// UTF-16LE with or without a BOM, and namespace prefixes are allowed. Element and attribute names
// must match exactly. A manifest that cannot be read gives no level, yet it is still neither
// damage nor a reason to refuse the start.
TEST(InstallerFileTest, ReadsTheRequestedExecutionLevel) {
  const ManifestCase cases[] = {
      {"UTF-8, double quotes", kAsInvoker, "asInvoker"},
      {"UTF-8 with BOM, single quotes, level last",
       "\xEF\xBB\xBF<assembly><requestedExecutionLevel uiAccess='false' level='requireAdministrator'/></assembly>",
       "requireAdministrator"},
      {"namespace prefix",
       "<asmv1:assembly xmlns:asmv1='urn:schemas-microsoft-com:asm.v1'><ms_asmv3:trustInfo><ms_asmv3:security>"
       "<ms_asmv3:requestedPrivileges>"
       "<ms_asmv3:requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"
       "</ms_asmv3:requestedPrivileges></ms_asmv3:security></ms_asmv3:trustInfo></asmv1:assembly>",
       "requireAdministrator"},
      {"white space around = and between attributes",
       "<assembly>\r\n  <requestedExecutionLevel\r\n    uiAccess = \"false\"\r\n    level =\t'highestAvailable' >"
       "</requestedExecutionLevel></assembly>",
       "highestAvailable"},
      {"UTF-16LE with BOM", utf16le(kAsInvoker, true), "asInvoker"},
      {"UTF-16LE without BOM", utf16le("<assembly><requestedExecutionLevel level=\"requireAdministrator\"/>", false),
       "requireAdministrator"},
      {"a commented-out element does not count",
       "<assembly><!-- <requestedExecutionLevel level=\"requireAdministrator\"/> -->"
       "<requestedExecutionLevel level=\"asInvoker\"/></assembly>",
       "asInvoker"},
      {"a closing tag of another element first",
       "<assembly></trustInfo><requestedExecutionLevel level=\"asInvoker\"/></assembly>", "asInvoker"},
      {"a longer element name is another element",
       "<assembly><requestedExecutionLevelX level=\"requireAdministrator\"/></assembly>", std::nullopt},
      {"no level attribute", "<assembly><requestedExecutionLevel uiAccess=\"false\"/></assembly>", std::nullopt},
      {"an attribute that only ends in level",
       "<assembly><requestedExecutionLevel xlevel=\"requireAdministrator\"/></assembly>", std::nullopt},
      {"no requestedExecutionLevel", "<assembly><dependency/></assembly>", std::nullopt},
      {"unterminated comment", "<assembly><!-- <requestedExecutionLevel level=\"asInvoker\"/>", std::nullopt},
      {"unterminated value", "<requestedExecutionLevel level=\"asInvoker", std::nullopt},
      {"empty manifest", "", std::nullopt},
      {"manifest under another id", kAsInvoker, "asInvoker", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = inspect_installer_bytes(build({.manifest = c.manifest, .manifest_id = c.id}));
    EXPECT_TRUE(f.has_manifest);
    EXPECT_EQ(f.execution_level, c.level);
    // The streamed message is evaluated only when the assertion fails, that is, only when damaged
    // has a value.
    EXPECT_FALSE(f.damaged) << *f.damaged;
    EXPECT_TRUE(f.startable);
  }
}

// A default Image has a zero resource directory, so there is nothing to read a manifest from.
TEST(InstallerFileTest, WithoutResourcesThereIsNoManifest) {
  const auto f = inspect_installer_bytes(build({}));
  EXPECT_FALSE(f.has_manifest);
  EXPECT_EQ(f.execution_level, std::nullopt);
  EXPECT_FALSE(f.damaged);
}

// Runs once with a PE32+ header and once with a PE32 header, because the certificate directory's
// position differs between them (see directory).
TEST(InstallerFileTest, CertificateTableMeansSigned) {
  const std::string certificates(24, 'c');
  for (const std::uint16_t magic : {std::uint16_t{0x20B}, std::uint16_t{0x10B}}) {
    const auto machine = static_cast<std::uint16_t>(magic == 0x20B ? 0x8664 : 0x14C);
    const auto image = build({.machine = machine, .magic = magic, .certificates = certificates});
    const auto signed_file = inspect_installer_bytes(image);
    EXPECT_TRUE(signed_file.authenticode);
    EXPECT_FALSE(signed_file.damaged);
    // A signed download cut off in its signature: still starts, but damaged.
    const auto cut = inspect_installer_bytes(std::string_view(image).substr(0, image.size() - 1));
    // Dropping the last byte makes the 24-byte table end one byte past the file. The table is
    // still seen, and the image is still startable but reported as damaged.
    EXPECT_TRUE(cut.authenticode);
    EXPECT_TRUE(cut.startable);
    ASSERT_TRUE(cut.damaged);
    EXPECT_EQ(*cut.damaged, "its certificate table runs past the end of the file (cut off?)");
  }
}

// Malformed and hostile images: each is described, never read out of range
// (the sanitizer build catches that) and never walked for ever.
struct HostileCase {
  const char* name;
  // Gets a valid image that carries a manifest and changes it in place.
  std::function<void(std::string&)> breakIt;
  const char* damaged;
  // True where the damage lies only in the resource data, so the loader would still start the
  // image while the manifest goes unread.
  bool startable;
};

TEST(InstallerFileTest, MalformedImagesAreDamagedNotCrashes) {
  // Cases that point a directory at itself or at an ancestor must stop at the type, name and
  // language depth. Overflowing values such as RVA 0xFFFFFFF8 + 16 must still count as outside. A
  // target of 0xFFFFFFFF means subdirectory offset 0x7FFFFFFF, so RVA 0x1000 + 0x7FFFFFFF =
  // 0x80000FFF. A count of 200 entries needs 200 * 8 = 1600 bytes from RVA 0x1010, beyond the
  // 1024-byte section.
  const HostileCase cases[] = {
      {"PE header offset past the end", [](std::string& b) { put32(b, 0x3C, 0xFFFFFFF0u); },
       "the file ends before its PE header at 0xFFFFFFF0 (cut off?)", false},
      {"too many sections for the file", [](std::string& b) { put16(b, kSectionCount, 0xFFFF); },
       "the file ends inside its section table (cut off?)", false},
      {"optional header longer than the file", [](std::string& b) { put16(b, kOptionalSize, 0xFFFF); },
       "the file ends inside its PE optional header (cut off?)", false},
      {"optional header too short", [](std::string& b) { put16(b, kOptionalSize, 64); },
       "its PE optional header is 64 bytes, too short", false},
      {"no optional header", [](std::string& b) { put16(b, kOptionalSize, 0); }, "its PE optional header is missing",
       false},
      {"unknown optional header magic", [](std::string& b) { put16(b, kOptional, 0x107); },
       "its PE optional header has the unknown magic 0x107", false},
      {"section data past the end", [](std::string& b) { put32(b, section_table(b) + 16, 0x100000); },
       "section \".rsrc\" runs past the end of the file (cut off?)", false},
      {"resource directory outside every section", [](std::string& b) { put32(b, directory(0x20B, 2), 0x50000); },
       "its resource directory (RVA 0x50000, 16 bytes) lies outside the sections' data", true},
      {"resource directory RVA near 4 GiB", [](std::string& b) { put32(b, directory(0x20B, 2), 0xFFFFFFF8u); },
       "its resource directory (RVA 0xFFFFFFF8, 16 bytes) lies outside the sections' data", true},
      {"type directory points at itself", [](std::string& b) { put32(b, kRootEntry + 4, 0x80000000u); },
       "its resource directory nests deeper than type, name and language", true},
      {"name directory points at itself", [](std::string& b) { put32(b, kNameEntry + 4, 0x80000000u | 24); },
       "its resource directory nests deeper than type, name and language", true},
      {"language directory points at the type directory",
       [](std::string& b) { put32(b, kLangEntry + 4, 0x80000000u); },
       "its resource directory nests deeper than type, name and language", true},
      {"subdirectory far outside", [](std::string& b) { put32(b, kRootEntry + 4, 0xFFFFFFFFu); },
       "its resource directory (RVA 0x80000FFF, 16 bytes) lies outside the sections' data", true},
      {"type directory claims 65535 entries", [](std::string& b) { put16(b, kRsrc + 14, 0xFFFF); },
       "a resource directory claims 65535 entries", true},
      {"entries run past the section", [](std::string& b) { put16(b, kRsrc + 14, 200); },
       "its resource directory (RVA 0x1010, 1600 bytes) lies outside the sections' data", true},
      {"manifest type is a data entry", [](std::string& b) { put32(b, kRootEntry + 4, 72); },
       "its manifest resource type is not a directory", true},
      {"no name under the manifest type", [](std::string& b) { put16(b, kRsrc + 24 + 14, 0); },
       "its manifest resource directory is empty", true},
      {"no language under the name", [](std::string& b) { put16(b, kRsrc + 48 + 14, 0); },
       "its manifest resource has no language", true},
      {"name entry is data, not a directory", [](std::string& b) { put32(b, kNameEntry + 4, 72); },
       "its manifest resource has no language directory", true},
      {"manifest data outside every section", [](std::string& b) { put32(b, kDataEntry, 0x90000000u); },
       "its manifest (RVA 0x90000000, 500 bytes) lies outside the sections' data", true},
      {"manifest size of 4 GiB", [](std::string& b) { put32(b, kDataEntry + 4, 0xFFFFFFFFu); },
       "its manifest resource claims 4294967295 bytes, too many for a manifest", true},
      {"manifest longer than its section", [](std::string& b) { put32(b, kDataEntry + 4, 0x1000); },
       "its manifest (RVA 0x1058, 4096 bytes) lies outside the sections' data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding the manifest to exactly 500 bytes makes the texts quote 500 bytes and makes the
    // section 1024 bytes, which the limits in the cases rely on.
    auto image = build({.manifest = kAsInvoker + std::string(500 - kAsInvoker.size(), ' ')});
    c.breakIt(image);
    const auto f = inspect_installer_bytes(image);
    EXPECT_EQ(f.kind, Kind::windows_program);
    // ASSERT rather than EXPECT, so the dereference below never runs on an empty optional.
    ASSERT_TRUE(f.damaged);
    EXPECT_EQ(*f.damaged, c.damaged);
    EXPECT_EQ(f.startable, c.startable);
    // Every damaged image appends ", damaged" to its description.
    EXPECT_TRUE(f.what.ends_with(", damaged")) << f.what;
  }
}

// A download cut off anywhere: the loader would refuse it, and so do we.
TEST(InstallerFileTest, EveryTruncationIsDamaged) {
  for (const auto& image : {build({.manifest = kAsInvoker}),
                            build({.machine = 0x14C, .magic = 0x10B, .subsystem = 3, .manifest = kAsInvoker})}) {
    ASSERT_EQ(inspect_installer_bytes(image).damaged, std::nullopt);
    // Starting at 2 keeps the "MZ" signature, so every prefix is still taken as a Windows program,
    // and each must be both damaged and refused.
    for (std::size_t n = 2; n < image.size(); ++n) {
      const auto f = inspect_installer_bytes(std::string_view(image).substr(0, n));
      ASSERT_EQ(f.kind, Kind::windows_program) << n;
      ASSERT_TRUE(f.damaged) << n;
      ASSERT_FALSE(f.startable) << n;
    }
  }
  // With only the signature there is no processor to name, so the description falls back to a
  // generic one.
  EXPECT_EQ(inspect_installer_bytes("MZ").what, "Windows program, damaged");
  EXPECT_EQ(inspect_installer_bytes("MZ").damaged, "the file ends inside its DOS header (cut off?)");
}

struct KindCase {
  const char* name;
  std::string bytes;
  Kind kind;
  std::string what;
};

TEST(InstallerFileTest, WhatElseADownloadCanBe) {
  // A DOS header whose offset at 0x3C points at "NE" rather than "PE", which must be reported as a
  // DOS or 16-bit program and not as damage.
  std::string dos(0x80, '\0');
  dos[0] = 'M';
  dos[1] = 'Z';
  put32(dos, 0x3C, 0x40);
  dos.replace(0x40, 2, "NE");
  // The two-byte "é" straddles byte 4096. The case name expects a character cut at that point not
  // to turn the text into unknown data.
  const std::string long_text = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  // A script's description quotes its first line, and a long first line is cut and ends in "...".
  // Invalid UTF-8 (an overlong form, a surrogate, a value past U+10FFFF) or a NUL makes the data
  // unknown, and it is then described by its first bytes in hex.
  const KindCase cases[] = {
      {"empty", "", Kind::empty, "empty file"},
      {"MSI", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'), Kind::msi, "MSI package"},
      {"ZIP", std::string("PK\x03\x04\x14\x00", 6), Kind::zip, "ZIP archive"},
      {"empty ZIP", std::string("PK\x05\x06", 4) + std::string(18, '\0'), Kind::zip, "ZIP archive"},
      {"HTML doctype", "<!DOCTYPE html>\n<html><body>404</body></html>", Kind::html, "HTML page"},
      {"HTML after BOM and white space", "\xEF\xBB\xBF\r\n  <HTML><title>x</title>", Kind::html, "HTML page"},
      {"HTML further in", "<?xml version=\"1.0\"?>\n<!-- error -->\n<html xmlns=\"http://www.w3.org/1999/xhtml\">",
       Kind::html, "HTML page"},
      {"shell script", "#!/bin/sh\necho hi\n", Kind::script, "script (#!/bin/sh)"},
      {"batch file", "@ECHO OFF\r\nstart setup.exe\r\n", Kind::script, "script (@ECHO OFF)"},
      {"PowerShell line", "PowerShell -File setup.ps1\n", Kind::script, "script (PowerShell -File setup.ps1)"},
      {"batch remark", "rem installs nimbra\r\n", Kind::script, "script (rem installs nimbra)"},
      {"long first line",
       "#!/usr/bin/env python3 -u -W ignore::DeprecationWarning\n", Kind::script,
       "script (#!/usr/bin/env python3 -u -W ignore::...)"},
      {"remark is not rem", "remark\n", Kind::text, "text"},
      {"text", "version 1.4.2\n", Kind::text, "text"},
      {"text cut inside a character at 4 KiB", long_text, Kind::text, "text"},
      {"ELF", std::string("\x7F" "ELF\x02\x01\x01\x00", 8), Kind::other, "unknown data (starts 7F 45 4C 46)"},
      {"two bytes of gzip", "\x1F\x8B", Kind::other, "unknown data (starts 1F 8B)"},
      {"text with a NUL", std::string("abc\0def", 7), Kind::other, "unknown data (starts 61 62 63 00)"},
      {"overlong UTF-8", "a\xC0\xAF", Kind::other, "unknown data (starts 61 C0 AF)"},
      {"UTF-8 surrogate", "\xED\xA0\x80", Kind::other, "unknown data (starts ED A0 80)"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Kind::other, "unknown data (starts F4 90 80 80)"},
      {"DOS or 16-bit program", dos, Kind::other, "DOS or 16-bit program (MZ without a PE header)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = inspect_installer_bytes(c.bytes);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.what, c.what);
    // Nothing but a PE image is startable, has a machine, or is reported as damaged.
    EXPECT_FALSE(f.startable);
    EXPECT_EQ(f.machine, Machine::other);
    EXPECT_FALSE(f.damaged);
  }
}

TEST(InstallerFileTest, ReadsAFileInPlace) {
  nimbra::test::TempDir dir;
  const auto path = dir.path() / "nimbra-setup.exe";
  // An installer's payload follows its image; it is never read.
  const auto image = build({.manifest = kAsInvoker}) + std::string(3 << 20, 'x');
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // inspected.
  std::ofstream(path, std::ios::binary) << image;
  const auto f = inspect_installer(path);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->what, "x86-64 Windows program (GUI)");
  EXPECT_TRUE(f->startable);
  EXPECT_EQ(f->execution_level, "asInvoker");
  EXPECT_FALSE(f->damaged);

  // Creates an empty file: reading it succeeds and classifies it as empty rather than returning an
  // error.
  std::ofstream(dir.path() / "empty");
  ASSERT_TRUE(inspect_installer(dir.path() / "empty"));
  EXPECT_EQ(inspect_installer(dir.path() / "empty")->kind, Kind::empty);

  const auto missing = inspect_installer(dir.path() / "missing.exe");
  ASSERT_FALSE(missing);
  // A read failure is an error rather than a description, and its text pairs the path with the
  // system's message. A folder has a message of its own.
  EXPECT_EQ(missing.error(), "cannot read " + (dir.path() / "missing.exe").string() + ": No such file or directory");
  const auto folder = inspect_installer(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), dir.path().string() + " is a folder");
}

// Installers made by the real tools (tests/installers/make_installers.py,
// run by CTest into the folder it names here).
struct RealCase {
  const char* file;
  Kind kind;
  Machine machine;
  bool startable;
  std::optional<std::string> level;
  const char* what;
};

TEST(InstallerFileTest, RealInstallers) {
  const char* folder = std::getenv("NIMBRA_INSTALLERS_DIR");
  // Without the folder the test is skipped, not failed, so it also runs outside CTest.
  if (folder == nullptr) GTEST_SKIP() << "NIMBRA_INSTALLERS_DIR is not set (CTest sets it)";
  const RealCase cases[] = {
      {"nsis-x64-user.exe", Kind::windows_program, Machine::x86_64, true, "asInvoker", "x86-64 Windows program (GUI)"},
      {"nsis-x86-user.exe", Kind::windows_program, Machine::x86, true, "asInvoker",
       "x86 Windows program (GUI), runs under WoW64"},
      {"nsis-x64-admin.exe", Kind::windows_program, Machine::x86_64, true, "requireAdministrator",
       "x86-64 Windows program (GUI)"},
      {"package.msi", Kind::msi, Machine::other, false, std::nullopt, "MSI package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto f = inspect_installer(std::filesystem::path(folder) / c.file);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->what, c.what);
    EXPECT_EQ(f->machine, c.machine);
    EXPECT_EQ(f->startable, c.startable);
    // Every Windows program among these real installers carries a manifest, while the MSI package
    // has none. None of them is signed.
    EXPECT_EQ(f->has_manifest, c.kind == Kind::windows_program);
    EXPECT_EQ(f->execution_level, c.level);
    EXPECT_FALSE(f->authenticode);
    EXPECT_FALSE(f->damaged) << *f->damaged;
  }
}

}  // namespace
