#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// Runs of one key (the observations of one alignment come one after another)
// and keys of one hash, which only their bytes tell apart, each as a plain
// model keeps them; on one part and on several.
TEST(ReadTable, RunsOfOneKeyAndKeysOfOneHashStayApart) {
  const std::vector<std::vector<std::string>> cases = {
      {"a", "a", "a"},        {"a", "b", "a", "b"}, {"a", "a", "b", "b", "a"},
      {"ab", "a", "a", "ab"}, {"", "", "x", ""},    {"x", "y", "y", "x", "x", "z"},
  };
  for (const uint32_t parts : {1u, 4u})
    for (const bool one_hash : {true, false})
      for (const auto& keys : cases) {
        read_table t;
        t.set_parts(parts);
        std::vector<seen> model;
        std::map<std::string, size_t> where;
        uint32_t coor = 1;
        for (const std::string& key : keys) {
          const uint64_t hash = one_hash ? 42 : read_table::key_hash(key);
          t.record(key, hash, '+', 0, {coor, 'A'});
          auto [it, added] = where.emplace(key, model.size());
          if (added) model.push_back({'+', 0, key, {}});
          model[it->second].alleles.emplace_back(coor++, 'A', 0);
        }
        EXPECT_EQ(model, drained(t)) << parts << " part(s), one hash " << one_hash << ": "
                                     << testing::PrintToString(keys);
        t.record("a", 42, '-', 1, {9, 'C'});  // a key seen before the drain makes a record again
        EXPECT_EQ((std::vector<seen>{{'-', 1, "a", {{9, 'C', 1}}}}), drained(t));
      }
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
    if (k == 3) key.clear();              // the empty name is a name too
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
  EXPECT_LT(at_first, full);      // the index goes first
  EXPECT_LT(near_end, full / 5);  // then records, names and observations
  EXPECT_EQ(0u, t.bytes_held());
}

// Generated observations: keys that come back near and far, keys without a
// name, long keys, observations on several chromosomes.
struct generated {
  std::vector<std::string> keys;  // per observation
  std::vector<read_observation_t> obs;
};

generated generate_observations(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  generated g;
  g.keys.reserve(n);
  std::vector<uint32_t> recent;
  for (size_t i = 0; i < n; ++i) {
    uint32_t k;
    if (!recent.empty() && rng() % 3 == 0)
      k = recent[rng() % recent.size()];  // a mate or another site of a read seen lately
    else
      k = static_cast<uint32_t>(rng() % (n / 2));
    recent.push_back(k);
    if (recent.size() > 50) recent.erase(recent.begin());
    read_key_buffer buf;
    std::string key = "A00123:45:HXXXXXXXX:1:" + std::to_string(k);
    if (k % 97 == 0) key = std::string(read_key("*", i, buf));  // no name: a read of its own
    if (k % 101 == 0) key += std::string(300, 'x');
    g.keys.push_back(key);
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& key = g.keys[i];
    g.obs.push_back(read_observation_t{key, read_table::key_hash(key), static_cast<uint32_t>(rng() % 7 == 0 ? 1 : 0),
                                       read_allele_t{static_cast<uint32_t>(rng() % 100000), "ACGTN"[rng() % 5]},
                                       (rng() & 1) ? '+' : '-'});
  }
  return g;
}

// What the pair stage sees: drain_blocks through visit_range, number by number.
std::vector<std::pair<uint32_t, seen>> drained_blocks(read_table& t) {
  std::vector<std::pair<uint32_t, seen>> out;
  t.drain_blocks(777, [&](uint32_t first, uint32_t last) {
    t.visit_range(first, last, [&](uint32_t r, const read_t& x) {
      seen s{x.strand, x.chr, std::string(x.name), {}};
      for (const read_allele_t& a : x.alleles) s.alleles.emplace_back(a.coor, a.base, a.chr);
      out.emplace_back(r, std::move(s));
    });
  });
  return out;
}

// How a table is filled on several threads.
struct fill_plan {
  uint32_t parts;
  unsigned workers;
  bool swap_log = false;   // planted fault: two batches join the creation order swapped
  bool swap_part = false;  // planted fault: one part records two batches swapped
};

// Fills t from g in batches of random sizes: `workers` threads take parts
// and record every batch of each in order; then the batches are logged in
// order.
void fill_in_parts(read_table& t, const generated& g, const fill_plan& plan) {
  t.set_parts(plan.parts);
  std::vector<read_batch> batches;
  std::mt19937 rng(plan.parts * 31 + plan.workers);
  for (size_t i = 0; i < g.obs.size();) {
    const size_t n = std::min<size_t>(g.obs.size() - i, 1 + rng() % 3000);
    read_batch& b = batches.emplace_back();
    b.obs.assign(g.obs.begin() + static_cast<std::ptrdiff_t>(i), g.obs.begin() + static_cast<std::ptrdiff_t>(i + n));
    b.cut(t);
    i += n;
  }
  std::atomic<uint32_t> next_part{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < plan.workers; ++w)
    threads.emplace_back([&] {
      for (uint32_t p; (p = next_part++) < t.parts();) {
        std::vector<size_t> order(batches.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        if (plan.swap_part && p == 1) std::swap(order[2], order[3]);
        for (const size_t k : order) t.record_part(p, batches[k]);
      }
    });
  for (std::thread& th : threads) th.join();
  if (plan.swap_log) std::swap(batches[2], batches[3]);
  for (const read_batch& b : batches) t.log_batch(b);
}

// The table filled by parts on several threads drains as the table filled
// by record() on one: the same reads in the same creation order, each with
// its strand, chromosome and observations in order; with reads of one
// observation (drain) and without them (drain_blocks, the pair stage's walk).
TEST(ReadTable, FilledByPartsOnThreadsItDrainsAsFilledInOrder) {
  const generated g = generate_observations(60000, 11);
  read_table plain_all, plain_pairs;
  for (const read_observation_t& o : g.obs) {
    plain_all.record(o.key, o.strand, o.chr, o.obs);
    plain_pairs.record(o.key, o.hash, o.strand, o.chr, o.obs);
  }
  const size_t reads = plain_all.size();
  const uint64_t cross = plain_all.cross_chromosome();
  ASSERT_GT(cross, 0u);
  const std::vector<seen> want_all = drained(plain_all);
  const auto want_pairs = drained_blocks(plain_pairs);
  ASSERT_LT(want_pairs.size(), reads);  // reads of one observation are left out
  ASSERT_GT(want_pairs.size(), reads / 5);
  for (const auto& [r, x] : want_pairs) ASSERT_GE(x.alleles.size(), 2u) << r;

  for (const fill_plan plan : {fill_plan{4, 1}, fill_plan{8, 2}, fill_plan{16, 3}, fill_plan{64, 8}, fill_plan{2, 8}}) {
    SCOPED_TRACE(testing::Message() << plan.parts << " parts, " << plan.workers << " workers");
    read_table all, pairs;
    fill_in_parts(all, g, plan);
    fill_in_parts(pairs, g, plan);
    EXPECT_EQ(plan.parts, all.parts());
    EXPECT_EQ(reads, all.size());
    EXPECT_EQ(g.obs.size(), all.observations());
    EXPECT_EQ(cross, all.cross_chromosome());
    EXPECT_EQ(want_all, drained(all));
    EXPECT_EQ(want_pairs, drained_blocks(pairs));
    EXPECT_EQ(0u, pairs.bytes_held());
  }
}

// The comparison above sees a fault in either order: the creation order
// (batches logged out of turn) or a read's observation order (a part
// recording batches out of turn).
TEST(ReadTable, FillingOutOfTurnIsSeen) {
  const generated g = generate_observations(20000, 5);
  read_table plain;
  for (const read_observation_t& o : g.obs) plain.record(o.key, o.strand, o.chr, o.obs);
  const std::vector<seen> want = drained(plain);
  for (const fill_plan plan : {fill_plan{8, 2, true, false}, fill_plan{8, 2, false, true}}) {
    read_table t;
    fill_in_parts(t, g, plan);
    EXPECT_NE(want, drained(t)) << (plan.swap_log ? "batches logged out of turn" : "a part out of turn");
  }
}

}  // namespace
}  // namespace corvex
