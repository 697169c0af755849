/*
 * Reduces four base counters to a majority base and a two-letter change type. summarise_variant
 * stores the reference context first, then derives the type from the variant's counts through
 * CX_rnae_type.
 */
#include "bases.hpp"

#include <cstring>

#include "sites.hpp"

namespace corvex {

void CX_snv_base_count(const uint32_t counts[4], uint32_t* majorN, uint32_t* totN, char* majorB) {
  for (int i = 0; i < 4; ++i) {
    *totN += counts[i];
    if (counts[i] > *majorN) {
      *majorN = counts[i];
      *majorB = CX_index_base(i);
    }
  }
}

void CX_rnae_type(char refB, const uint32_t counts[4], char strand, char type[3]) {
  // With refB A and counts 5, 0, 3, 0 the A counter is skipped and G wins, so '+' gives "AG" and
  // '-' gives "TC". A refB outside A, C, G, T has index -1, so no counter is skipped.
  const int32_t r = CX_base_index(refB);
  int32_t best = -1;
  int64_t best_count = -1;  // below every count, so some base is always chosen
  for (int32_t i = 0; i < 4; ++i) {
    if (i == r) continue;
    if (int64_t{counts[i]} > best_count) {
      best_count = counts[i];
      best = i;
    }
  }
  const char alt = CX_index_base(best);
  if (strand == '-') {
    type[0] = CX_base_conv(refB);
    type[1] = CX_base_conv(alt);
  } else {
    type[0] = refB;
    type[1] = alt;
  }
  type[2] = '\0';
}

void summarise_variant(snv_t& v, char refB, char upB, char downB, const char* empty_type) {
  v.refB = refB;
  v.upB = upB;
  v.downB = downB;
  if (v.totN() != 0)
    CX_rnae_type(refB, v.ACGT, v.strand, v.type);
  else if (empty_type)
    std::memcpy(v.type, empty_type, 3);
}

}  // namespace corvex
