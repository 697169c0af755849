// The ranges of the threaded scan: each candidate chromosome cut into
// consecutive ranges that together cover it from its start to its end, none
// holding more than range_positions candidate positions, enough of them for
// every thread.
#include "bam_range_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace corvex {
namespace {

// Candidate positions of spans in [beg, end).
uint64_t positions_in(const spans_t& spans, int64_t beg, int64_t end) {
  uint64_t n = 0;
  for (const auto& [a, b] : spans) {
    const int64_t from = std::max<int64_t>(a, beg), to = std::min<int64_t>(b, end);
    if (to > from) n += static_cast<uint64_t>(to - from);
  }
  return n;
}

TEST(RangeScan, RangesCoverEachCandidateChromosomeInOrder) {
  struct row {
    const char* what;
    std::vector<spans_t> spans;  // by tid
    int threads;
  };
  spans_t dense;
  for (uint32_t p = 0; p < 400000; p += 3) dense.emplace_back(p, p + 1);
  const std::vector<row> rows = {
      {"one site", {{{5, 6}}}, 4},
      {"fewer sites than threads want", {{{0, 3}}, {}, {{10, 12}}}, 8},
      {"one long span", {{{100, 300000}}}, 1},
      {"dense sites on two chromosomes", {dense, {}, {{7, 9}}, dense}, 8},
      {"no candidates on the first", {{}, {{0, 1000}}}, 2},
  };
  for (const row& r : rows) {
    const std::vector<scan_range> ranges = plan_ranges(r.spans, r.threads);
    size_t k = 0;
    for (size_t tid = 0; tid < r.spans.size(); ++tid) {
      if (r.spans[tid].empty()) continue;
      const uint64_t here = positions_in(r.spans[tid], 0, no_pos);
      ASSERT_LT(k, ranges.size()) << r.what;
      ASSERT_EQ(ranges[k].tid, static_cast<int32_t>(tid)) << r.what;
      EXPECT_EQ(ranges[k].beg, 0) << r.what;
      size_t pieces = 0;
      uint64_t covered = 0;
      for (; k < ranges.size() && ranges[k].tid == static_cast<int32_t>(tid); ++k, ++pieces) {
        const scan_range& g = ranges[k];
        ASSERT_LT(g.beg, g.end) << r.what;
        if (k + 1 < ranges.size() && ranges[k + 1].tid == g.tid) {
          EXPECT_EQ(ranges[k + 1].beg, g.end) << r.what;
        }
        const uint64_t n = positions_in(r.spans[tid], g.beg, g.end);
        EXPECT_GT(n, 0u) << r.what << ": range " << k;
        EXPECT_LE(n, range_positions) << r.what << ": range " << k;
        covered += n;
      }
      EXPECT_EQ(ranges[k - 1].end, no_pos) << r.what;
      EXPECT_EQ(covered, here) << r.what;
      if (r.spans.size() == 1) {
        EXPECT_GE(pieces, std::min<uint64_t>(here, 8 * static_cast<uint64_t>(r.threads))) << r.what;
      }
    }
    EXPECT_EQ(k, ranges.size()) << r.what << ": a range for a chromosome without candidates";
  }
}

// Clusters of sites with gaps between them that widen and narrow: every cut
// falls in the widest gap its share allows, right after the cluster before
// it, so that few reads reach from one range into the next.
TEST(RangeScan, CutsFallInTheWidestGapTheShareAllows) {
  spans_t sites;
  std::vector<int64_t> cluster_ends;
  uint32_t at = 0;
  for (int c = 0; c < 32; ++c) {
    for (int i = 0; i < 40; ++i, at += 3) sites.emplace_back(at, at + 1);
    cluster_ends.push_back(at - 2);   // one past the cluster's last site
    at += c % 4 == 3 ? 5000u : 100u;  // every fourth gap is wide
  }
  // One thread: 8 shares of 160 sites, 4 clusters; a range holds 80 to 160.
  const std::vector<scan_range> ranges = plan_ranges({sites}, 1);
  ASSERT_EQ(ranges.size(), 8u);
  for (size_t k = 1; k < ranges.size(); ++k) {
    EXPECT_EQ(ranges[k].beg, cluster_ends[4 * k - 1]) << "range " << k;
  }
}

}  // namespace
}  // namespace corvex
