#pragma once
// The reference scan (--engine pileup): htslib's multi-file pile-up engine
// steps through every covered position of every file; positions in candidate
// regions are captured.
namespace corvex {

struct pileup_config_t;
struct scan_files;
class position_capture;

// Throws fatal_error as the read callback's failure says (scan_failure).
void engine_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture);

}  // namespace corvex
