#pragma once
// Checks of the switches against what the evidence showed: a strand mode that
// counts few of the reads at stranded sites, or half of them on a library that
// is not stranded; a pairing switch that does not fit the records; a read
// filter that kept almost nothing; '#' variants that the strand mode cannot
// score. Each writes one line on standard error and keeps it in the run's
// facts; none changes the table.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvex {

struct run_state;

// A strand line and the -s it suggests; an empty line when the mode fits or
// there is too little evidence to tell.
struct strand_advice {
  std::string line;
  std::optional<int32_t> suggested;
};

// The strand check for strand mode STR, given the bases at '+'/'-' variants
// that mode 1 (sense) and mode 2 (antisense) would count. A mode that counts
// under 20% of them is the wrong one; -s 1 or -s 2 on a library where each
// would count at least unstranded_share of them looks unstranded. after_p0
// says the counts are those -p 0 would give (the line then says so).
strand_advice advise_strand(int32_t STR, uint64_t sense, uint64_t antisense, bool after_p0 = false);
// The line of advise_strand alone.
std::string strand_mode_advice(int32_t STR, uint64_t sense, uint64_t antisense);

// The share of the stranded bases that both modes must reach for a library to
// look unstranded: on the unstranded samples measured the smaller share stays
// within a few points of one half, on stranded ones below 3%.
inline constexpr double unstranded_share = 0.35;

// The filter line for a run whose read filter kept under 5% of at least 100
// records, those outside the candidate regions aside (skipped: the counts by
// reason, in the filter's order), naming what to try for the main reason;
// empty otherwise.
std::string filter_advice(uint64_t accepted, const std::vector<std::pair<std::string, uint64_t>>& skipped);

// '#' variants that no MI value can reach under strand mode STR: under -s 1
// and -s 2 those at sites without a '+' or '-' variant (their marginals are
// taken by strand); 0 under -s 0.
uint64_t unscorable_variants(const run_state& rs);

// Writes the lines that apply to rs's evidence (pairing, strand, filter,
// unscorable variants) and keeps them in rs.facts.checks.
void check_library(run_state& rs);

}  // namespace corvex
