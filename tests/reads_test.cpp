#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "reads.hpp"

namespace corvex {
namespace {

struct seen {
  char strand;
  uint32_t chr;
  std::string name;
  std::vector<std::tuple<uint32_t, char, uint32_t>> alleles;  // coor, base, chromosome
  bool operator==(const seen&) const = default;
};

std::vector<seen> drained(read_table& t) {
  std::vector<seen> out;
  t.drain([&](const read_t& r) {
    seen s{r.strand, r.chr, std::string(r.name), {}};
    for (const read_allele_t& a : r.alleles) s.alleles.emplace_back(a.coor, a.base, a.chr);
    out.push_back(std::move(s));
  });
  return out;
}

TEST(ReadTable, KeepsFirstStrandAndChromosomeAndEveryObservationInOrder) {
  read_table t;
  t.record("pair1", '-', 0, {100, 'A'});  // first mate
  t.record("pair2", '+', 0, {100, 'G'});
  t.record("pair1", '+', 3, {100, 'A'});  // other mate over the same site: kept twice
  t.record("pair1", '+', 3, {250, 'C'});  // a later record on another chromosome: it keeps its own
  t.record("p", '+', 1, {7, 'N'});        // a prefix of another key is another key
  EXPECT_EQ(3u, t.size());
  EXPECT_EQ(5u, t.observations());
  EXPECT_EQ(1u, t.cross_chromosome());
  const std::vector<seen> want = {
      {'-', 0, "pair1", {{100, 'A', 0}, {100, 'A', 3}, {250, 'C', 3}}},
      {'+', 0, "pair2", {{100, 'G', 0}}},
      {'+', 1, "p", {{7, 'N', 1}}},
  };
  EXPECT_EQ(want, drained(t));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(0u, t.observations());
  EXPECT_TRUE(drained(t).empty());
  t.record("pair1", '+', 2, {1, 'T'});  // usable again after a drain
  EXPECT_EQ(0u, t.cross_chromosome());
  EXPECT_EQ((std::vector<seen>{{'+', 2, "pair1", {{1, 'T', 2}}}}), drained(t));
}

// Enough keys and observations to grow the index many times and cross every
// chunk boundary, checked against a plain model; visit() must not consume.
TEST(ReadTable, MatchesAModelAcrossGrowthAndChunks) {
  std::mt19937 rng(7);
  read_table t;
  std::vector<seen> model;
  std::map<std::string, size_t> where;
  const std::string long_tail(300, 'x');
  for (int i = 0; i < 400000; ++i) {
    const auto k = static_cast<uint32_t>(rng() % 150000);
    std::string key = "SIM:1:FCX:" + std::to_string(k);
    if (k % 1000 == 0) key += long_tail;  // longer than anything else
    if (k == 3) key.clear();               // the empty name is a name too
    const char strand = (rng() & 1) ? '+' : '-';
    const auto chr = static_cast<uint32_t>(rng() % 4), coor = static_cast<uint32_t>(rng());
    const char base = "ACGTN"[rng() % 5];
    t.record(key, strand, chr, {coor, base});
    auto [it, added] = where.emplace(key, model.size());
    if (added) model.push_back({strand, chr, key, {}});
    model[it->second].alleles.emplace_back(coor, base, chr);
  }
  ASSERT_EQ(model.size(), t.size());
  ASSERT_EQ(400000u, t.observations());
  size_t visited = 0;
  t.visit([&](const read_t& r) {
    ASSERT_LT(visited, model.size());
    EXPECT_EQ(model[visited].name, r.name);
    EXPECT_EQ(model[visited].alleles.size(), r.alleles.size());
    ++visited;
  });
  EXPECT_EQ(model.size(), visited);
  EXPECT_EQ(model, drained(t));
  EXPECT_EQ(0u, t.bytes_held());
}

// The pair stage walks a table of tens of millions of observations; what it
// has walked past must be given back on the way.
TEST(ReadTable, DrainGivesMemoryBackAsItGoes) {
  read_table t;
  const int n = 400000;
  for (int i = 0; i < n; ++i) {
    const std::string key = "A00123:45:HXXXXXXXX:1:1101:" + std::to_string(i);
    t.record(key, '+', 0, {static_cast<uint32_t>(i), 'A'});
    if (i % 3 == 0) t.record(key, '+', 0, {static_cast<uint32_t>(i) + 1, 'C'});
  }
  const size_t full = t.bytes_held();
  size_t at_first = 0, near_end = 0;
  int seen = 0;
  t.drain([&](const read_t&) {
    if (seen == 0) at_first = t.bytes_held();
    if (seen == n * 9 / 10) near_end = t.bytes_held();
    ++seen;
  });
  EXPECT_EQ(n, seen);
  EXPECT_LT(at_first, full);       // the index goes first
  EXPECT_LT(near_end, full / 5);  // then records, names and observations
  EXPECT_EQ(0u, t.bytes_held());
}

}  // namespace
}  // namespace corvex
