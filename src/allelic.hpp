#pragma once
// Per-gene allelic ratios pooled over the gene's known polymorphisms.

namespace corvex {

struct run_state;

// Fills ar of every gene and variant, and ifneg of set-aside polymorphisms.
void CX_allelic_ratio(run_state& rs);

}  // namespace corvex
