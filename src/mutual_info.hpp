#pragma once
// Mutual information of every site pair, its background of known
// polymorphism pairs, and the per-variant averages and p-values.

namespace corvex {

struct run_state;

// Consumes the pair table and fills mi, ifmi and mip of every variant.
void CX_MI_cal_m(run_state& rs);

}  // namespace corvex
