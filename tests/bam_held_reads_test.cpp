// The candidate spans the streaming scan walks: a chromosome's intervals as
// sorted, disjoint spans, overlapping and touching ones joined, empty ones
// left out.
#include "bam_held_reads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace corvex {
namespace {

uint64_t interval(uint32_t beg, uint32_t end) { return static_cast<uint64_t>(beg) << 32 | end; }

TEST(HeldReads, CandidateSpansJoinOverlappingAndTouchingIntervals) {
  struct row {
    const char* what;
    std::vector<uint64_t> intervals;  // sorted by start, as the region index keeps them
    spans_t spans;
  };
  const std::vector<row> rows = {
      {"none", {}, {}},
      {"one site", {interval(9, 10)}, {{9, 10}}},
      {"apart", {interval(0, 2), interval(5, 7)}, {{0, 2}, {5, 7}}},
      {"touching", {interval(0, 2), interval(2, 4)}, {{0, 4}}},
      {"overlapping", {interval(0, 5), interval(3, 4), interval(4, 9)}, {{0, 9}}},
      {"inside a longer one", {interval(0, 20), interval(5, 6), interval(21, 22)}, {{0, 20}, {21, 22}}},
      {"empty intervals left out", {interval(3, 3), interval(4, 2), interval(6, 8)}, {{6, 8}}},
      {"a dense list, a span a site", {interval(1, 2), interval(3, 4), interval(5, 6)}, {{1, 2}, {3, 4}, {5, 6}}},
  };
  for (const row& r : rows) {
    region_index_t regions;
    regions.lists.resize(2);
    regions.lists[1].intervals = r.intervals;
    EXPECT_EQ(candidate_spans(regions, 1), r.spans) << r.what;
    EXPECT_TRUE(candidate_spans(regions, 0).empty()) << r.what;
    EXPECT_TRUE(candidate_spans(regions, 7).empty()) << r.what << ": a chromosome past the lists";
  }
}

}  // namespace
}  // namespace corvex
