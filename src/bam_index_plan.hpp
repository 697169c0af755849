#pragma once
// Whether the streaming scan reads a file through its index over the
// candidate spans, or reads it whole.
#include <htslib/sam.h>

#include <string>
#include <vector>

#include "bam_held_reads.hpp"
#include "hts.hpp"

namespace corvex {

// A multi-region index iterator over a file's candidate spans (each record
// once, in file order), when the file has an index at least as new as itself
// and that index says the spans' records take less than half of the file's
// bytes; otherwise none, and the file is read whole.
struct index_jump {
  hts_idx_ptr idx;
  hts_itr_ptr itr;
};

index_jump plan_jump(const std::string& name, const std::string& idx_name, htsFile* fp, sam_hdr_t* hdr,
                     const std::vector<spans_t>& spans);

}  // namespace corvex
