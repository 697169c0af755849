#pragma once
// Base codes and the small helpers shared by both evidence paths and the pair
// stage: A 0, C 1, G 2, T 3; N stands for a missing or unknown base.
#include <cstdint>

namespace corvex {

// 0..3 for 'A', 'C', 'G', 'T'; -1 for every other character (lower case too).
inline int32_t CX_base_index(char b) {
  switch (b) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}

// A letter in upper case (a soft-masked reference base, a reverse-fragment
// base); anything else unchanged.
inline char upper_base(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// 'A', 'C', 'G', 'T' for 0..3; 'N' for anything else.
inline char CX_index_base(int32_t i) { return i >= 0 && i < 4 ? "ACGT"[i] : 'N'; }

// The complement of A, C, G, T; 'N' for anything else.
inline char CX_base_conv(char b) {
  switch (b) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'N';
  }
}

// Adds the four counters to *totN and raises *majorN / *majorB to the first
// strictly larger counter in A, C, G, T order (ties go to the earlier base);
// *majorB is left alone when no counter exceeds the *majorN given.
void CX_snv_base_count(const uint32_t counts[4], uint32_t* majorN, uint32_t* totN, char* majorB);

// Writes the two-letter change type into type[3]: the reference base and the
// most counted other base (first in A, C, G, T order among equals), both
// complemented for a variant on '-'.
void CX_rnae_type(char refB, const uint32_t counts[4], char strand, char type[3]);

struct snv_t;

// Gives a variant its reference base and neighbours and the type of its
// ACGT counts (majorB, majorN, totN and majorR follow from the counts as
// they stand). A variant without counts gets empty_type as its type when one
// is given (its type is otherwise left as it is).
void summarise_variant(snv_t& v, char refB, char upB, char downB, const char* empty_type);

}  // namespace corvex
