#pragma once
// The candidate list reader: turns every data line of a plain or gzip text
// file (or standard input for "-") into sites, variants, gene members, genes
// and one interval of the region index.
#include <string>

#include "regions.hpp"

namespace corvex {

struct run_state;

// Reads the candidate list at path into rs's site tables and returns the
// sorted, indexed region index. Throws fatal_error (status 1, the message
// naming the file and, for a parse error, the line) when the list cannot be
// opened, read or parsed; std::bad_alloc when memory runs out.
region_index_t bed_read(run_state& rs, const std::string& path);

}  // namespace corvex
