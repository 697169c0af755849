#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvex
