/*
 * Merges all inputs through one htslib iterator, passes on the columns that overlap conf.regions,
 * and reports a failed read only once the loop has stopped.
 */
#include "bam_pileup_engine.hpp"

#include <new>
#include <vector>

#include "bam_capture.hpp"
#include "bam_filter.hpp"
#include "bam_open.hpp"
#include "hts.hpp"
#include "regions.hpp"

namespace corvex {

void engine_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<void*> data(n);
  // htslib hands these pointers back to mplp_func for each read, so sf.inputs must not reallocate
  // during the scan.
  for (size_t i = 0; i < n; ++i) data[i] = &sf.inputs[i];
  mplp_ptr iter(bam_mplp_init(static_cast<int>(n), mplp_func, data.data()));
  if (!iter) throw std::bad_alloc();
  bam_mplp_constructor(iter.get(), number_unnamed);
  if (conf.flags & pileup_config_t::detect_overlaps) bam_mplp_init_overlaps(iter.get());
  bam_mplp_set_maxcnt(iter.get(), conf.max_depth);

  region_cursor in_regions(conf.regions);
  std::vector<int> n_plp(n);
  std::vector<const bam_pileup1_t*> plp(n);
  int tid = -1, ret;
  hts_pos_t pos = -1;
  while ((ret = bam_mplp64_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
    if (tid < 0) continue;
    capture.progress(tid, pos);
    // The tid is mapped to its candidate id first; the range is half-open, so position 99 asks for
    // [99, 100).
    if (!in_regions.covers(sf.chr_of_tid[static_cast<size_t>(tid)], pos, pos + 1)) continue;
    capture.capture(tid, pos, n_plp.data(), plp.data());
  }
  // Runs before the failure check, so progress is cleared on an error too.
  capture.clear_progress();
  if (ret < 0) scan_failure(sf.inputs);
}

}  // namespace corvex
