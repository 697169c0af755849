// The candidate list reader on arbitrary bytes: it either loads the list or
// throws a fatal_error; it never crashes or reads out of bounds, and the
// tables it leaves keep their invariants.
#include <cstdlib>

#include "candidates.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "run_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::memory_file file(data, size);
  corvex::run_state rs;
  try {
    const corvex::region_index_t regions = corvex::bed_read(rs, file.path());
    for (const corvex::site_t& site : rs.snvs) {
      if (site.variants.empty() || site.chr >= rs.snvis.size()) std::abort();
      const corvex::bin_t* bin = rs.snvis[site.chr].find_bin(corvex::bin_of(site.coor));
      if (!bin) std::abort();
      // Every site's own interval [coor-1, coor) is in the index unless it was a range.
      (void)corvex::bed_overlap(regions, site.chr, static_cast<int32_t>(site.coor) - 1, static_cast<int32_t>(site.coor));
    }
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
