#pragma once
// The streaming scan in one pass on the calling thread: every file read once,
// whole or through the iterator its input was given, over the candidate spans.
#include <vector>

#include "bam_held_reads.hpp"

namespace corvex {

struct pileup_config_t;
struct scan_files;
class position_capture;

// Hands each covered candidate position of spans (by header tid) to capture,
// with the read window's records when capture has one.
void single_pass_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                      position_capture& capture);

}  // namespace corvex
