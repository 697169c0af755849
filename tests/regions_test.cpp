#include <gtest/gtest.h>

#include "regions.hpp"

#include <algorithm>

namespace corvex {
namespace {

struct interval {
  uint32_t b, e;
};

region_index_t index_of(std::initializer_list<interval> ivs) {
  region_index_t idx;
  for (auto iv : ivs) idx.add(0, iv.b, iv.e);
  bed_index(idx);
  return idx;
}

TEST(RegionIndex, AnswersHalfOpenOverlaps) {
  struct {
    std::vector<interval> ivs;
    int32_t b, e;
    int hit;
  } cases[] = {
      {{{99, 100}}, 99, 100, 1},  // one-number line for position 100
      {{{99, 100}}, 98, 99, 0},
      {{{99, 100}}, 100, 101, 0},
      {{{99, 100}}, 50, 150, 1},  // a read spanning it
      {{{0, 10}, {100000, 100010}}, 50000, 50001, 0},
      {{{0, 10}, {100000, 100010}}, 100005, 100006, 1},
      {{{0, 1000000}, {5, 6}}, 900000, 900001, 1},  // long interval reaches a later window
      {{{99, 100}, {99, 100}}, 99, 100, 1},         // duplicates answer as one
      {{{100, 100}}, 100, 101, 0},                  // an empty interval never matches one position
      {{{100, 100}}, 99, 101, 1},                   // but does match a range around it
      {{{20000, 20010}}, 8191, 8193, 0},
      {{{8190, 8200}}, 8195, 8196, 1},              // across a window edge
      {{{0, 5}, {70000, 70001}}, 40000, 70001, 1},  // query window with no slot of its own
  };
  for (const auto& c : cases) {
    region_index_t idx;
    for (auto iv : c.ivs) idx.add(0, iv.b, iv.e);
    bed_index(idx);
    EXPECT_EQ(c.hit, bed_overlap(idx, 0, c.b, c.e)) << c.b << "-" << c.e << " over " << c.ivs.size() << " intervals";
  }
}

TEST(RegionIndex, UnknownChromosomeAndEmptyIndexAnswerZero) {
  const region_index_t idx = index_of({{99, 100}});
  EXPECT_EQ(0, bed_overlap(idx, 1, 99, 100));
  EXPECT_EQ(0, bed_overlap(idx, UINT32_MAX, 99, 100));
  EXPECT_EQ(0, bed_overlap(region_index_t{}, 0, 99, 100));
}

TEST(RegionIndex, LinearIndexPointsAtFirstIntervalReachingEachWindow) {
  int32_t windows = 0;
  // [0,10) in window 0; [8000, 17000) spans windows 0..2; [30000, 30001) in window 3.
  const std::vector<uint64_t> sorted = {uint64_t{0} << 32 | 10, uint64_t{8000} << 32 | 17000,
                                        uint64_t{30000} << 32 | 30001};
  const auto index = bed_index_core(sorted, &windows);
  EXPECT_EQ(4, windows);
  ASSERT_EQ(4u, index.size());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 2}), index);
}

// The region index keeps only the changes of the linear index: every window
// must start its scan at the same interval as the linear index would have it
// (an empty window taking the nearest earlier one that has an entry).
TEST(RegionIndex, ChangesGiveTheLinearIndexStartOfEveryWindow) {
  uint32_t seed = 99;
  auto next = [&](uint32_t range) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % range; };
  for (int round = 0; round < 40; ++round) {
    std::vector<uint64_t> sorted;
    for (int i = 0, n = 1 + static_cast<int>(next(60)); i < n; ++i) {
      const uint32_t b = next(round % 3 ? 300000 : 30000), len = next(round % 2 ? 40000 : 100);
      sorted.push_back(uint64_t{b} << 32 | (b + len));
    }
    std::sort(sorted.begin(), sorted.end());
    int32_t windows = 0;
    const std::vector<int32_t> linear = bed_index_core(sorted, &windows);
    const std::vector<uint64_t> changes = bed_index_changes(sorted);
    ASSERT_LE(changes.size(), sorted.size());
    // (The linear index counts its windows to the last interval's end, which
    // a longer interval before it can pass: only those windows compare.)
    for (int32_t w = 0; w < windows; ++w) {
      int32_t want = -1;
      for (int32_t k = w; want == -1 && k >= 0; --k) want = linear[static_cast<size_t>(k)];
      int32_t got = -1;
      for (const uint64_t c : changes)
        if (static_cast<int32_t>(c >> 32) <= w) got = static_cast<int32_t>(static_cast<uint32_t>(c));
      ASSERT_EQ(want, got) << "window " << w << ", round " << round;
    }
  }
}

// Sites near the top of the coordinate range on many chromosomes: the index
// holds one entry per interval, not one per window from 0.
TEST(RegionIndex, SizeFollowsTheIntervalsNotTheLargestCoordinate) {
  region_index_t idx;
  for (uint32_t chr = 0; chr < 200; ++chr) idx.add(chr, 4294967000u - chr, 4294967001u - chr);
  idx.add(0, 5, 6);
  bed_index(idx);
  size_t entries = 0;
  for (const region_list_t& list : idx.lists) entries += list.index.size();
  EXPECT_EQ(201u, entries);
  EXPECT_EQ(1, bed_overlap(idx, 0, 5, 6));
  EXPECT_EQ(0, bed_overlap(idx, 0, 6, 7));
}

// Against a brute-force scan on random intervals.
TEST(RegionIndex, AgreesWithExhaustiveScan) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 200000; };
  for (int round = 0; round < 20; ++round) {
    region_index_t idx;
    std::vector<interval> ivs;
    for (int i = 0; i < 50; ++i) {
      const uint32_t b = next(), len = next() % (round % 2 ? 50000 : 300);
      ivs.push_back({b, b + len});
      idx.add(0, b, b + len);
    }
    bed_index(idx);
    for (int q = 0; q < 500; ++q) {
      const int32_t b = static_cast<int32_t>(next()), e = b + static_cast<int32_t>(next() % 400) + 1;
      int want = 0;
      for (auto iv : ivs) want |= static_cast<int32_t>(iv.e) > b && static_cast<int32_t>(iv.b) < e;
      ASSERT_EQ(want, bed_overlap(idx, 0, b, e)) << b << "-" << e;
    }
  }
}

// Coordinates reach 2^32 - 1 in the list: past 2^31 they stay positive, for
// the query and for the scan's cursor alike.
TEST(RegionIndex, PositionsPast2To31) {
  region_index_t idx;
  idx.add(0, 3000000000u, 3000000001u);
  idx.add(0, 4294967290u, 4294967295u);
  bed_index(idx);
  struct {
    int64_t b, e;
    bool hit;
  } cases[] = {
      {3000000000, 3000000001, true}, {2999999999, 3000000000, false}, {3000000001, 3000000002, false},
      {4294967294, 4294967295, true}, {4294967295, 4294967296, false}, {0, 4294967296, true},
  };
  for (auto c : cases) EXPECT_EQ(c.hit, bed_overlap(idx, 0, c.b, c.e) != 0) << c.b << "-" << c.e;
  region_cursor cursor(idx);
  for (auto c : cases)
    if (c.b > 0) {
      region_cursor fresh(idx);
      EXPECT_EQ(c.hit, fresh.covers(0, c.b, c.e)) << c.b << "-" << c.e;
    }
  EXPECT_TRUE(cursor.covers(0, 2999999990, 3000000000 + 1));
  EXPECT_TRUE(cursor.covers(0, 4294967000, 4294967291));
}

}  // namespace
}  // namespace corvex
