#pragma once
// The threaded range scan: the candidate chromosomes cut into ranges, each
// scanned through every file's index on a worker with its own handles, and
// their entries counted on the calling thread in range order: the same order,
// and so the same sums, as one pass.
#include <cstdint>
#include <string>
#include <vector>

#include "bam_held_reads.hpp"

namespace corvex {

struct pileup_config_t;
struct scan_files;
class position_capture;

// The most candidate positions a range of a threaded scan holds (what a
// range's result holds follows them: a few megabytes on a dense list).
inline constexpr uint64_t range_positions = 4096;

// One piece of the scan for a range worker: candidate positions of tid from
// the first clean position at or after beg up to the first one at or after
// end (no_pos: the chromosome's end).
struct scan_range {
  int32_t tid;
  int64_t beg, end;
};

// The ranges of a threaded scan: each candidate chromosome cut into pieces
// of between half and all of an equal share of its candidate positions, some
// for every thread, and none more than range_positions; each cut at the
// widest gap between candidates the share allows, where the fewest reads
// reach from one range into the next.
std::vector<scan_range> plan_ranges(const std::vector<spans_t>& spans, int threads);

// Scans ranges on `threads` threads, each with its own handles, and counts
// their entries on this thread in range order: the same order, and so the
// same sums, as one pass.
void ranged_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                 const std::vector<std::string>& index_names, int threads, position_capture& capture);

}  // namespace corvex
