#pragma once
// Tables generated at build time from the Unicode character database.
#include <cstddef>

namespace nimbra::text::tables {

struct LowerEntry {
  char32_t cp;
  char32_t to[3];  // unused slots are 0
};
struct Range {
  char32_t first, last;
};

extern const LowerEntry lower_map[];  // sorted by cp
extern const std::size_t lower_map_size;
extern const Range cased[];  // sorted, disjoint
extern const std::size_t cased_size;
extern const Range case_ignorable[];
extern const std::size_t case_ignorable_size;

}  // namespace nimbra::text::tables
