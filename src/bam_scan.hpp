#pragma once
// The streaming scan of the pile-up path: each file is read once, its reads
// pass the same depth limit as in htslib's pile-up engine, and each held read
// is resolved only at the candidate positions it covers, with the engine's
// own entry semantics. The entries reach capture in the engine's order: by
// position, then input file, then the read's order in its file.
//
// This unit only chooses the way: through each file's index over sparse
// candidates (bam_index_plan), on ranges with threads (bam_range_scan), or
// one pass over the files (bam_single_pass).

namespace corvex {

struct pileup_config_t;
struct scan_files;
class position_capture;

// Scans every file of sf once over the candidate regions of conf and hands
// each covered candidate position to capture. Throws fatal_error as the
// engine scan does on a read error or unsorted input.
void stream_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture);

}  // namespace corvex
