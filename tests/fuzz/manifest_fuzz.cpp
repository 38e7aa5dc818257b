// Fuzz entry point for the installer choice: a manifest read from memory,
// keeping only the entries that can still be chosen, then the entry chosen
// and its address resolved. The outcome must not depend on how the body was
// split, and it must be the choice made over the whole document with every
// entry kept (json/manifest_reference.hpp).
//
// Input layout:
//   byte 0    bit 0:    small limits (kept strings of 16 bytes, documents
//                       of 512, 8 bytes held to place a failure), so that
//                       inputs of fuzzing size reach them
//             bits 1-7: seed of the pseudo-random splits
//   the rest  the document
#include "fuzz/fuzz_support.hpp"
#include "fuzz/memory_body.hpp"
#include "installer/latest_json.hpp"
#include "installer/manifest.hpp"
#include "json/manifest_reference.hpp"
#include "json/record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nimbra::fuzz {
namespace {

constexpr std::string_view kBase = "https://h/nimbra/setup";
constexpr std::string_view kFrame = "Failed to read JSON: ";

using Choice = std::expected<installer::InstallerEntry, std::string>;

std::string show(const Choice& c) {
  if (!c) return "failure: " + escaped(c.error());
  return "address \"" + escaped(c->address) + "\", signature " +
         (c->signature ? "\"" + escaped(*c->signature) + "\"" : std::string("absent"));
}

bool same(const Choice& a, const Choice& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->address == b->address && a->signature == b->signature;
}

Choice choose(std::string_view doc, Pieces pieces, const json::ReadLimits& limits) {
  MemoryBody body(doc, pieces);
  auto manifest = json::read_json<LatestJson>(body, limits);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto chosen = installer::choose_installer_entry(*manifest);
  if (chosen) chosen->address = installer::resolve_installer_address(kBase, chosen->address);
  return chosen;
}

void run(std::string_view doc, std::uint8_t control) {
  const json::ReadLimits limits = control & 1 ? json::ReadLimits{16, 512, 8} : json::ReadLimits{};
  const std::uint32_t seed = control >> 1;

  const Choice whole = choose(doc, Pieces(0), limits);
  std::string what = "document: " + escaped(doc) + "\nsmall limits: " + std::to_string(control & 1) +
                     "\nwhole: " + show(whole);
  const std::uint32_t splits[] = {1, 16 + seed * 8, 16 + seed * 8 + 5};
  for (std::uint32_t split : splits) {
    const Choice got = choose(doc, Pieces(split), limits);
    FUZZ_CHECK(same(got, whole), what + "\nsplit mode " + std::to_string(split) + ": " + show(got));
  }

  boost::json::parse_options options;
  options.max_depth = json::kJsonMaxDepth;
  boost::system::error_code ec;
  const boost::json::value dom = boost::json::parse(doc, ec, {}, options);

  if (!whole && whole.error().starts_with(kFrame)) {
    // The reader refused the document. It may leave the fallback unknown
    // only where the fallback would be looked at.
    if (whole.error().find("duplicate platform `") != std::string::npos && !ec) {
      FUZZ_CHECK(!test::reference_has_preferred(dom), what);
    }
    return;
  }
  FUZZ_CHECK(!ec, "the reader took a document that does not parse: " + ec.message() + "\n" + what);
  auto reference = test::reference_choice(dom);
  Choice want = reference ? Choice(installer::InstallerEntry{
                                installer::resolve_installer_address(kBase, reference->entry.address),
                                reference->entry.signature})
                          : Choice(std::unexpected(reference.error()));
  FUZZ_CHECK(same(whole, want), what + "\nover the whole document: " + show(want));
  if (whole) {
    FUZZ_CHECK(whole->address.starts_with("http://") || whole->address.starts_with("https://"), what);
  }
}

}  // namespace
}  // namespace nimbra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  nimbra::fuzz::run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  return 0;
}
