#pragma once
// Evidence from coordinate-sorted SAM, BAM and CRAM files: every file is
// streamed once, all at the same time, over the candidate regions. The
// default scan follows each read's CIGAR to the candidate positions it covers
// (bam_scan.hpp); htslib's multi-file pile-up engine gives the same
// entries and is kept as the reference (--engine pileup).
#include <optional>
#include <string>
#include <vector>

#include "bam_config.hpp"
#include "stats_pairs.hpp"

namespace corvex {

struct run_state;

// Fixes the pile-up settings, loads the reference index (-f; fatal when it
// cannot be used; without -f one line says that every reference base is N)
// and the candidate list (-l, into the site tables; fatal when it cannot be
// loaded), and checks the index against the file.
void CX_mpileup_init(run_state& rs, pileup_config_t& conf);

// Streams all files through the pile-up, capturing evidence at candidate
// sites. Throws fatal_error (status 1) when a file cannot be opened, its
// header read or matched against the first file's, or read to its end.
// With a pair stream in pairs, the streaming scan hands each read to it once
// complete (through a read_window) and returns true; the engine scan, input
// that cannot be read twice (standard input, a pipe) and a read that comes
// back after it was handed over (the scan then runs again) fill the read
// table instead: pairs is then emptied (the pair table with it) and it
// returns false.
bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files,
             std::optional<pair_stream>& pairs);
// The same without a pair stream: the read table is filled.
bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files);

}  // namespace corvex
