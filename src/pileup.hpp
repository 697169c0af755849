#pragma once
// Evidence from coordinate-sorted SAM, BAM and CRAM files through htslib's
// multi-file pile-up.
#include <string>
#include <vector>

#include "regions.hpp"

namespace corvex {

struct run_state;

struct pileup_config_t {
  region_index_t regions;  // candidate regions
};

// Fixes the pile-up settings, loads the reference index and the candidate list.
void CX_mpileup_init(run_state& rs, pileup_config_t& conf);

// Reads the -b list of alignment files; throws fatal_error on failure.
std::vector<std::string> read_file_list(const std::string& path);

// Streams all files through the pile-up, capturing evidence at candidate sites.
int mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files);

}  // namespace corvex
