// The candidate list reader on arbitrary bytes: it either loads the list or
// throws a fatal_error; it never crashes or reads out of bounds, and the
// tables it leaves keep their invariants.
#include <cstdint>
#include <cstdlib>

#include "candidates.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "run_state.hpp"

namespace {

// 1 if an interval of the list overlaps [beg, end), found by looking at every
// interval: the answer the indexed query must give.
int scanned_overlap(const corvex::region_list_t& list, int64_t beg, int64_t end) {
  for (const uint64_t iv : list.intervals) {
    const int64_t start = static_cast<int64_t>(iv >> 32), stop = static_cast<uint32_t>(iv);
    if (start < end && stop > beg) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::memory_file file(data, size);
  corvex::run_state rs;
  try {
    const corvex::region_index_t regions = corvex::bed_read(rs, file.path());
    for (const corvex::site_t& site : rs.snvs) {
      if (site.variants.empty() || site.chr >= rs.snvis.size()) std::abort();
      const corvex::bin_t* bin = rs.snvis[site.chr].find_bin(corvex::bin_of(site.coor));
      if (!bin) std::abort();
      // Every site brought its own interval, one that ends at the site.
      if (site.chr >= regions.lists.size()) std::abort();
      const corvex::region_list_t& list = regions.lists[site.chr];
      bool own = false;
      for (const uint64_t iv : list.intervals) own = own || static_cast<uint32_t>(iv) == site.coor;
      if (!own) std::abort();
      // The site's own position [coor-1, coor) and the ranges beside it are
      // answered as a scan of every interval answers them: the site's line is
      // found unless it was an empty range (start = end).
      const int64_t c = site.coor;
      const int64_t queries[][2] = {{c - 1, c}, {c, c + 1}, {c - 2, c - 1}, {c - 2, c + 1}};
      for (const auto& q : queries) {
        if (q[0] < 0) continue;
        const int got = corvex::bed_overlap(regions, site.chr, q[0], q[1]);
        if (got != scanned_overlap(list, q[0], q[1])) std::abort();
      }
    }
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
