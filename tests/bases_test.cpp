#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "bases.hpp"
#include "sites.hpp"

namespace corvex {
namespace {

// Worked by hand: counts A 3, C 0, G 9, T 0 over reference A on '-': major G
// (9 of 12, 0.75), type the complement of A>G, T>C; a variant without reads
// keeps its type unless the path gives one.
TEST(VariantSummary, CountsGiveMajorBaseShareAndType) {
  snv_t v;
  v.strand = '-';
  const uint32_t counts[4] = {3, 0, 9, 0};
  std::memcpy(v.ACGT, counts, sizeof counts);
  summarise_variant(v, 'A', 'C', 'T', "NN");
  EXPECT_EQ('G', v.majorB());
  EXPECT_EQ(9u, v.majorN());
  EXPECT_EQ(12u, v.totN());
  EXPECT_FLOAT_EQ(0.75f, v.majorR());
  EXPECT_STREQ("TC", v.type);
  EXPECT_EQ('A', v.refB);
  EXPECT_EQ('C', v.upB);
  EXPECT_EQ('T', v.downB);

  snv_t empty, empty_jsam;
  summarise_variant(empty, 'A', 'C', 'T', nullptr);
  summarise_variant(empty_jsam, 'A', 'C', 'T', "NN");
  EXPECT_EQ('N', empty.majorB());
  EXPECT_EQ(0.0f, empty.majorR());
  EXPECT_STREQ("", empty.type);
  EXPECT_STREQ("NN", empty_jsam.type);
}

// Worked by hand: the first strictly larger count wins, so ties go to the
// earlier base; no reads give N, 0, 0 and a share of 0.
TEST(VariantSummary, FollowsTheCountsAsTheyStand) {
  struct {
    uint32_t acgt[4];
    char majorB;
    uint32_t majorN, totN;
    const char* majorR;  // as the table prints it
  } cases[] = {
      {{0, 0, 0, 0}, 'N', 0, 0, "0.000000"},  {{0, 0, 0, 7}, 'T', 7, 7, "1.000000"},
      {{5, 5, 0, 0}, 'A', 5, 10, "0.500000"}, {{1, 2, 2, 1}, 'C', 2, 6, "0.333333"},
      {{0, 3, 0, 3}, 'C', 3, 6, "0.500000"},  {{70000, 1, 0, 0}, 'A', 70000, 70001, "0.999986"},
  };
  for (const auto& c : cases) {
    snv_t v;
    std::memcpy(v.ACGT, c.acgt, sizeof c.acgt);
    const count_summary s = v.summary();
    EXPECT_EQ(c.majorB, s.majorB) << c.acgt[0] << " " << c.acgt[1] << " " << c.acgt[2] << " " << c.acgt[3];
    EXPECT_EQ(c.majorN, s.majorN);
    EXPECT_EQ(c.totN, s.totN);
    char printed[32];
    std::snprintf(printed, sizeof printed, "%f", static_cast<double>(s.majorR));
    EXPECT_STREQ(c.majorR, printed);
    EXPECT_EQ(s.majorB, v.majorB());
    EXPECT_EQ(s.majorN, v.majorN());
    EXPECT_EQ(s.totN, v.totN());
    EXPECT_EQ(s.majorR, v.majorR());
  }
}

}  // namespace
}  // namespace corvex
