#include <gtest/gtest.h>

#include "regions.hpp"

namespace corvex {
namespace {

struct interval { uint32_t b, e; };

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

}  // namespace
}  // namespace corvex
