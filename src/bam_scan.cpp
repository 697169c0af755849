#include "bam_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bam_held_reads.hpp"
#include "bam_index_plan.hpp"
#include "bam_open.hpp"
#include "bam_range_scan.hpp"
#include "bam_single_pass.hpp"
#include "error.hpp"
#include "sites.hpp"

namespace corvex {

void stream_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<spans_t> spans(sf.chr_of_tid.size());
  for (size_t t = 0; t < spans.size(); ++t)
    if (sf.chr_of_tid[t] != no_id) spans[t] = candidate_spans(conf.regions, sf.chr_of_tid[t]);
  bool any_jump = false;
  // With -r the files are read over its regions already.
  const bool own_reading = std::none_of(sf.inputs.begin(), sf.inputs.end(), [](const pileup_input_t& in) {
    return in.iterator() != nullptr || in.nothing_to_read;
  });
  if (conf.index_jumps && own_reading)
    for (size_t i = 0; i < n; ++i) {
      index_jump j = plan_jump(*sf.inputs[i].name, sf.index_names[i], sf.fps[i].get(), sf.headers[i].get(), spans);
      if (!j.itr) continue;
      any_jump = true;
      sf.inputs[i].read_through(std::move(j.itr), std::move(j.idx));
    }
  // Threads and an index on every file, and the candidates not sparse: cut
  // the scan into ranges.
  sf.read_through_index = any_jump;
  if (conf.index_jumps && own_reading && conf.range_threads > 0 && !any_jump) {
    const std::vector<std::string>& index_names = sf.index_names;
    if (std::none_of(index_names.begin(), index_names.end(), [](const std::string& x) { return x.empty(); })) {
      if (conf.timing)
        warn("[timing] stream: %zu ranges on %d threads\n", plan_ranges(spans, conf.range_threads).size(),
             conf.range_threads);
      sf.read_through_index = true;
      ranged_scan(conf, sf, spans, index_names, conf.range_threads, capture);
      return;
    }
  }

  single_pass_scan(conf, sf, spans, capture);
  // The iterators over the candidates are this scan's; those over the -r
  // regions stay with their files.
  if (own_reading)
    for (pileup_input_t& in : sf.inputs) in.read_whole();
}
}  // namespace corvex
