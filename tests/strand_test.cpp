// Where a base or an MI value goes, over every strand mode, pairing mode,
// mate number and variant strand; the expectations are worked out by hand
// from the library types: in a stranded library the first mate (or the single
// read) of a sense-stranded kit (-s 1) lies on the transcript's strand, that of
// an antisense kit (-s 2, dUTP) on the opposite one; the second mate is the
// other way round.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include "bam_capture.hpp"
#include "strand.hpp"

namespace corvex {
namespace {

TEST(StrandRules, WhichVariantABaseCountsInto) {
  struct {
    int32_t STR, PAIR;
    int mate;          // 1, 2, or 0 for a read that names no mate
    char read_strand;  // the strand the read is aligned on
    bool to_plus, to_minus, to_hash;
  } cases[] = {
      // Unstranded: every variant takes the base.
      {0, 1, 1, '+', true, true, true},
      {0, 1, 2, '-', true, true, true},
      {0, 0, 0, '-', true, true, true},
      {0, 1, 0, '+', true, true, true},
      // Sense-stranded, paired.
      {1, 1, 1, '+', true, false, true},
      {1, 1, 1, '-', false, true, true},
      {1, 1, 2, '+', false, true, true},
      {1, 1, 2, '-', true, false, true},
      {1, 1, 0, '+', false, false, true},  // no mate number: no stranded variant
      // Antisense-stranded, paired.
      {2, 1, 1, '+', false, true, true},
      {2, 1, 1, '-', true, false, true},
      {2, 1, 2, '+', true, false, true},
      {2, 1, 2, '-', false, true, true},
      {2, 1, 0, '-', false, false, true},
      // Single-end: the read is its fragment, whatever its name says.
      {1, 0, 0, '+', true, false, true},
      {1, 0, 2, '+', true, false, true},
      {2, 0, 1, '+', false, true, true},
      {2, 0, 2, '-', true, false, true},
      // Counting takes only PAIR 1 as paired-end (the read table's key takes any non-zero value).
      {1, 2, 2, '+', true, false, true},
      {2, 2, 0, '+', false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "STR " << c.STR << " PAIR " << c.PAIR << " mate " << c.mate << " read "
                                    << c.read_strand);
    EXPECT_EQ(c.to_plus, counts_into(c.STR, c.PAIR, '+', c.read_strand, c.mate));
    EXPECT_EQ(c.to_minus, counts_into(c.STR, c.PAIR, '-', c.read_strand, c.mate));
    EXPECT_EQ(c.to_hash, counts_into(c.STR, c.PAIR, '#', c.read_strand, c.mate));
  }
}

// The pile-up path keys fragments by the first mate's strand and credits the
// forward fragments to the variant of variant_strand(STR, '+'); the MI stage
// credits a pair's strand the same way. Both must agree with the jsam rule.
TEST(StrandRules, BothPathsAndTheMiStageAgree) {
  struct {
    uint16_t flag;
    int32_t PAIR;
    bool forward;
  } records[] = {
      {BAM_FPAIRED | BAM_FREAD1, 1, true},
      {BAM_FPAIRED | BAM_FREAD1 | BAM_FREVERSE, 1, false},
      {BAM_FPAIRED | BAM_FREAD2, 1, false},
      {BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, 1, true},
      {0, 1, false},  // paired mode, a record without 0x40 is a second mate
      {BAM_FREVERSE, 1, true},
      {BAM_FREAD2, 0, true},  // single-end mode: the record's own strand
      {BAM_FREVERSE, 0, false},
  };
  for (const auto& r : records) {
    EXPECT_EQ(r.forward, forward_fragment(r.flag, r.PAIR)) << r.flag << " PAIR " << r.PAIR;
    const char read_strand = (r.flag & BAM_FREVERSE) ? '-' : '+';
    const int mate = (r.flag & BAM_FREAD1) ? 1 : 2;
    for (const int32_t STR : {1, 2})
      for (const char v : {'+', '-'}) {
        const char fragment = r.forward ? '+' : '-';
        EXPECT_EQ(variant_strand(STR, fragment) == v, counts_into(STR, r.PAIR, v, read_strand, mate))
            << r.flag << " STR " << STR << " variant " << v;
      }
  }
  EXPECT_EQ('-', fragment_strand('+', false, 2));
  EXPECT_EQ('+', variant_strand(1, '+'));
  EXPECT_EQ('-', variant_strand(1, '-'));
  EXPECT_EQ('-', variant_strand(2, '+'));
  EXPECT_EQ('+', variant_strand(2, '-'));
}

// The library check's evidence: what strand modes 1 and 2 would count. The
// pile-up path asks it over a site's tallies (forward and reverse fragment
// bases), the jsam path for each base (1 for its fragment's strand, or none);
// the expectations are worked out by hand: mode 1 counts a '+' variant's
// forward fragments and a '-' variant's reverse ones, mode 2 the other way.
TEST(StrandRules, WhatEachStrandModeWouldCount) {
  struct {
    char v;
    uint64_t forward, reverse, sense, antisense;
  } tallies[] = {
      {'+', 7, 3, 7, 3}, {'-', 7, 3, 3, 7},
      {'+', 0, 5, 0, 5}, {'-', 5, 0, 0, 5},
      {'#', 7, 3, 0, 0}, {'.', 7, 3, 0, 0},
      {'+', 0, 0, 0, 0}, {'-', uint64_t{1} << 40, 2, 2, uint64_t{1} << 40},  // tallies of many sites do not wrap
  };
  for (const auto& t : tallies) {
    const strand_mode_counts got = strand_modes_count(t.v, t.forward, t.reverse);
    EXPECT_EQ(t.sense, got.sense) << t.v << " " << t.forward << "/" << t.reverse;
    EXPECT_EQ(t.antisense, got.antisense) << t.v << " " << t.forward << "/" << t.reverse;
  }

  // One jsam base: its fragment strand, then what it adds at a '+' and at a
  // '-' variant.
  struct {
    int32_t PAIR;
    int mate;
    char read_strand;
    char fragment;  // 0: none
    uint64_t plus_sense, plus_antisense, minus_sense, minus_antisense;
  } bases[] = {
      {1, 1, '+', '+', 1, 0, 0, 1}, {1, 1, '-', '-', 0, 1, 1, 0},
      {1, 2, '+', '-', 0, 1, 1, 0}, {1, 2, '-', '+', 1, 0, 0, 1},
      {1, 0, '+', 0, 0, 0, 0, 0},   {1, 3, '-', 0, 0, 0, 0, 0},    // paired, no mate number: no evidence
      {0, 2, '+', '+', 1, 0, 0, 1}, {0, 0, '-', '-', 0, 1, 1, 0},  // single-end: the read's own strand
      {2, 2, '+', '+', 1, 0, 0, 1}, {2, 0, '-', '-', 0, 1, 1, 0},  // only PAIR 1 is paired here
  };
  for (const auto& b : bases) {
    SCOPED_TRACE(testing::Message() << "PAIR " << b.PAIR << " mate " << b.mate << " read " << b.read_strand);
    const char fragment = jsam_fragment_strand(b.PAIR, b.read_strand, b.mate);
    EXPECT_EQ(b.fragment, fragment);
    const strand_mode_counts plus = strand_modes_count('+', fragment == '+', fragment == '-');
    const strand_mode_counts minus = strand_modes_count('-', fragment == '+', fragment == '-');
    EXPECT_EQ(b.plus_sense, plus.sense);
    EXPECT_EQ(b.plus_antisense, plus.antisense);
    EXPECT_EQ(b.minus_sense, minus.sense);
    EXPECT_EQ(b.minus_antisense, minus.antisense);
    // The same as the counting rule of each mode.
    for (const char v : {'+', '-'}) {
      const strand_mode_counts m = v == '+' ? plus : minus;
      EXPECT_EQ(counts_into(1, b.PAIR, v, b.read_strand, b.mate) ? 1u : 0u, m.sense) << v;
      EXPECT_EQ(counts_into(2, b.PAIR, v, b.read_strand, b.mate) ? 1u : 0u, m.antisense) << v;
    }
  }
}

}  // namespace
}  // namespace corvex
