/*
 * Checks how region text becomes a 0-based half-open range, and how a list of such ranges filters
 * positions and trims a candidate index. The parsing test runs a table of accepted and rejected
 * spellings. The other builds its regions directly, so its results don't depend on the parser,
 * then applies the same list to single overlap queries and to a built index.
 */
#include "region_option.hpp"

#include <gtest/gtest.h>

#include "regions.hpp"
#include "sites.hpp"

namespace corvex {
namespace {

TEST(RegionOption, ReadsTheThreeFormsOneBasedInclusive) {
  // Stands for a range with no stated end: "chr1:500" gives 499 up to this value.
  constexpr int64_t open_end = INT64_MAX;
  struct {
    const char* text;
    bool ok;
    const char* chr;
    int64_t beg, end;  // 0-based, half-open
  } cases[] = {
      {"chr1:100-200", true, "chr1", 99, 200},
      {"chr1:1-1", true, "chr1", 0, 1},
      {"chr1:1,000-2,000", true, "chr1", 999, 2000},
      {"chr1:500", true, "chr1", 499, open_end},
      {"chrX", true, "chrX", 0, open_end},
      {"HLA-A*01:01", true, "HLA-A*01", 0, open_end},  // the last colon is taken as the range's
      {"name:with:colons:5-6", true, "name:with:colons", 4, 6},
      {"chr1:abc", true, "chr1:abc", 0, open_end},  // not a range: part of the name
      {"chr1:+5", true, "chr1", 4, open_end},       // a sign, as samtools reads it
      {"chr1:+5-+10", true, "chr1", 4, 10},
      {"chr1:++5", false, "", 0, 0},
      {"chr1:+", false, "", 0, 0},
      {"chr1:200-100", false, "", 0, 0},
      {"chr1:0-10", false, "", 0, 0},
      {"chr1:5-", false, "", 0, 0},
      {"chr1:-5", false, "", 0, 0},
      {"chr1:", false, "", 0, 0},
      {"chr1:1x", false, "", 0, 0},
      {"chr1:3000000000", false, "", 0, 0},  // beyond the 32-bit positions of the region index
      {"", false, "", 0, 0},
      {":5-6", false, "", 0, 0},
      {"chr 1", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    region_option_t r;
    ASSERT_EQ(c.ok, parse_region_option(c.text, &r)) << c.text;
    // On rejected text only the return value is checked; the name and range in those rows are
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(c.chr, r.chr) << c.text;
    EXPECT_EQ(c.beg, r.beg) << c.text;
    EXPECT_EQ(c.end, r.end) << c.text;
  }
}

TEST(RegionOption, OverlapsAndCutsTheCandidateIndex) {
  // Two separate ranges on "a" leave a gap from 200 to 499, while "b" is covered whole.
  const std::vector<region_option_t> regions = {{"a", 99, 200}, {"b", 0, INT64_MAX}, {"a", 499, 500}};
  struct {
    const char* chr;
    int64_t beg, end;
    bool in;
  } cases[] = {{"a", 99, 100, true},   {"a", 98, 99, false},        {"a", 199, 200, true},
               {"a", 200, 201, false}, {"a", 150, 600, true},       {"a", 499, 500, true},
               {"a", 500, 501, false}, {"b", 123456, 123457, true}, {"c", 100, 101, false}};
  for (const auto& c : cases) EXPECT_EQ(c.in, in_region_options(regions, c.chr, c.beg, c.end)) << c.chr << c.beg;
  // An empty region list restricts nothing, so every position is in.
  EXPECT_TRUE(in_region_options({}, "any", 0, 1));

  name_table chroms;
  const uint32_t a = chroms.intern("a"), b = chroms.intern("b"), c = chroms.intern("c");
  region_index_t idx;
  idx.add(a, 50, 120);   // cut to 99-120
  idx.add(a, 300, 400);  // outside: gone
  idx.add(a, 480, 520);  // cut to 499-500
  idx.add(b, 5, 9);      // whole chromosome: kept
  idx.add(c, 0, 10);     // not named: gone
  bed_index(idx);
  // No second bed_index call follows, so the restricted index must already answer the lookups
  // below.
  restrict_to_region_options(idx, chroms, regions);
  // Each interval packs its start in the high 32 bits and its end in the low 32.
  const std::vector<uint64_t> want_a = {uint64_t{99} << 32 | 120, uint64_t{499} << 32 | 500};
  EXPECT_EQ(want_a, idx.lists[a].intervals);
  EXPECT_EQ(std::vector<uint64_t>{uint64_t{5} << 32 | 9}, idx.lists[b].intervals);
  EXPECT_TRUE(idx.lists[c].intervals.empty());
  EXPECT_EQ(1, bed_overlap(idx, a, 119, 120));
  // 120 is the exclusive end of the cut interval, so 119 is its last covered position.
  EXPECT_EQ(0, bed_overlap(idx, a, 120, 121));
  EXPECT_EQ(0, bed_overlap(idx, a, 350, 351));
  EXPECT_EQ("a:100-200", region_text(regions[0]));
  // An open end is left out of the text, but the start is still written, 0 becoming 1.
  EXPECT_EQ("b:1", region_text(regions[1]));
}

}  // namespace
}  // namespace corvex
