#pragma once
// Where evidence goes: the strand of a read's fragment, and which variant of a
// site a base or an MI value of that fragment is credited to. Every evidence
// path and the MI stage ask these; none restates them.
//
// A fragment's strand (the read table's key) takes any non-zero PAIR as
// paired-end, while counting a jsam base into a variant takes only PAIR 1 as
// paired-end (any other value counts like single-end). The command line only
// takes 0 and 1, for which the two agree; both stay as they are so that no
// run state built by a caller changes its table. The strand modes: STR 0
// unstranded, STR 1 the fragment lies on the transcript's strand, STR 2 on the
// opposite one.
#include <cstdint>

namespace corvex {

inline char opposite_strand(char s) { return s == '+' ? '-' : '+'; }

// The strand of the fragment of a read aligned on read_strand: the strand of
// its first mate. A single-end read (PAIR 0) is its own fragment; in paired
// mode any read that is not the first mate counts as a second mate.
inline char fragment_strand(char read_strand, bool first_mate, int32_t PAIR) {
  return PAIR != 0 && !first_mate ? opposite_strand(read_strand) : read_strand;
}

// The strand of the variant that a fragment on strand fragment supports under
// strand mode STR (1 or 2).
inline char variant_strand(int32_t STR, char fragment) { return (STR == 1) == (fragment == '+') ? '+' : '-'; }

// The fragment strand of a jsam base of mate number mate (1 or 2; 0 when the
// name gives none), aligned on read_strand; 0 when it has none: in paired
// mode (PAIR 1) a read whose name gives no mate number of 1 or 2.
inline char jsam_fragment_strand(int32_t PAIR, char read_strand, int mate) {
  const int32_t paired = PAIR == 1 ? 1 : 0;
  if (paired && mate != 1 && mate != 2) return 0;
  return fragment_strand(read_strand, mate == 1, paired);
}

// Whether a jsam base of mate number mate, aligned on read_strand, counts
// into a variant on strand v. STR 0 and '#' variants take every base; a base
// without a fragment strand counts into no stranded variant.
inline bool counts_into(int32_t STR, int32_t PAIR, char v, char read_strand, int mate) {
  if (STR == 0 || v == '#') return true;
  const char fragment = jsam_fragment_strand(PAIR, read_strand, mate);
  return fragment != 0 && variant_strand(STR, fragment) == v;
}

// What strand modes 1 and 2 would count at a variant on strand v, of bases
// from forward fragments ('+') and from reverse ones ('-'): the evidence the
// library check weighs. A variant that is not '+' or '-' counts under no
// strand mode apart, and gives none.
struct strand_mode_counts {
  uint64_t sense = 0;      // what strand mode 1 would count
  uint64_t antisense = 0;  // what strand mode 2 would count
};
inline strand_mode_counts strand_modes_count(char v, uint64_t forward, uint64_t reverse) {
  if (v != '+' && v != '-') return {};
  return {variant_strand(1, '+') == v ? forward : reverse, variant_strand(2, '+') == v ? forward : reverse};
}

}  // namespace corvex
