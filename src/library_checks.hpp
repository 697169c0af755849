#pragma once
// Checks of the switches against what the evidence showed: a strand mode that
// counts few of the reads at stranded sites, a pairing switch that does not
// fit the records. Each writes one line on standard error; none changes the
// table.
#include <cstdint>
#include <string>

namespace corvex {

struct run_state;

// The line the strand check writes for strand mode STR, given the bases at
// '+'/'-' variants that mode 1 (sense) and mode 2 (antisense) would count;
// empty when the mode fits or there is too little evidence to tell.
std::string strand_mode_advice(int32_t STR, uint64_t sense, uint64_t antisense);

// Writes the pairing and strand lines that apply to rs's evidence; with
// single-end records under -p 1 only the pairing line.
void check_library(const run_state& rs);

}  // namespace corvex
