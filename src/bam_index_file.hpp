#pragma once
// The index an alignment file is read through, under one rule for every scan:
// an index older than its file, or one that does not describe it (another
// file's index beside it), is not used, and one line says so.
#include <string>
#include <vector>

#include "hts.hpp"

namespace corvex {

// The index file beside name: the first of its index_candidates that is a
// regular file, or empty. stale is set when it is older than the file.
std::string index_beside(const std::string& name, bool* stale);

// The index of name (open as fp, header hdr) that a scan may read it
// through, or empty: none beside it, or one older than the file or not of
// this file, which is then named in one line. tids are the header's
// sequences the run reads (its candidate chromosomes); the index must place
// the first record of each where a record of that sequence is. ref_path is
// the reference a CRAM file needs, or null.
std::string usable_index(const std::string& name, const sam_hdr_t* hdr, const std::vector<int>& tids,
                         const std::string* ref_path);

}  // namespace corvex
