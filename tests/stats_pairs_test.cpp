#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "pair_places.hpp"
#include "stats_mutual_info.hpp"
#include "stats_pairs.hpp"
#include "stats_support.hpp"

namespace corvex {
namespace {

using test::load_candidates;

// Cell of row base r, column base c.
int cell(char r, char c) { return CX_base_index(r) * 4 + CX_base_index(c); }

struct pair_view {
  struct {
    uint32_t coor1, coor2, chr;
    int32_t ifsnp1, ifsnp2;
  } pair;
  std::vector<pair_counts_t> tables;
};

std::vector<pair_view> pairs_of(const run_state& rs) {
  std::vector<pair_view> out;
  for (uint32_t i = 0; i < rs.sss.size(); ++i) {
    const pair_t p = rs.sss[i];
    const auto [ifsnp1, ifsnp2] = pair_site_flags(rs, p);
    pair_view v{{p.coor1, p.coor2, p.chr, ifsnp1, ifsnp2}, {}};
    rs.sss.counts(i, v.tables);
    out.push_back(v);
  }
  return out;
}

uint32_t total(const pair_counts_t& t) {
  uint32_t n = 0;
  for (uint32_t c : t.joint) n += c;
  return n;
}

class PairTable : public ::testing::Test {
 protected:
  void SetUp() override {
    load_candidates(rs,
                    "chr1\t99\t100\tg1\t1\t+\n"
                    "chr1\t199\t200\tg1\t0\t+\n"
                    "chr1\t299\t300\tg1\t2\t+\n"
                    "chr1\t499\t500\tg2\t1\t-\n"
                    "chr1\t20499\t20500\tg3\t1\t+\n"
                    "chr2\t99\t100\tg4\t1\t+\n");
    chr1 = rs.chroms.find("chr1");
    chr2 = rs.chroms.find("chr2");
  }
  void read(const std::string& name, char strand, uint32_t chr, std::initializer_list<read_allele_t> obs) {
    for (auto o : obs) rs.reads.record(name, strand, chr, o);
  }
  run_state rs;
  uint32_t chr1 = 0, chr2 = 0;
};

TEST_F(PairTable, EmptyReadsAndSingleObservationsMakeNoPairs) {
  CX_ss_count(rs);
  EXPECT_TRUE(rs.sss.empty());
  read("r1", '+', chr1, {{100, 'A'}});
  read("r2", '+', chr1, {{200, 'C'}});
  CX_ss_count(rs);
  EXPECT_TRUE(rs.sss.empty());
  EXPECT_TRUE(rs.reads.empty());
}

TEST_F(PairTable, OrdersCoordinatesAndKeepsFirstSightOrder) {
  read("r1", '+', chr1, {{100, 'A'}, {200, 'C'}, {300, 'G'}});
  read("r2", '+', chr1, {{300, 'T'}, {100, 'G'}});    // lower coordinate second: its base is the row
  read("r3", '-', chr1, {{500, 'A'}, {500, 'G'}});    // one site twice: the later base is the row
  read("r4", '+', chr1, {{20500, 'C'}, {100, 'A'}});  // 20 kb apart, other gene
  CX_ss_count(rs);
  EXPECT_TRUE(rs.reads.empty());

  const auto pairs = pairs_of(rs);
  struct expect {
    uint32_t coor1, coor2;
    int32_t ifsnp1, ifsnp2;
    std::vector<int> cells;  // cells holding one read each
  } want[] = {
      {100, 200, 1, 0, {cell('A', 'C')}},   {100, 300, 1, 2, {cell('A', 'G'), cell('G', 'T')}},
      {200, 300, 0, 2, {cell('C', 'G')}},   {500, 500, 1, 1, {cell('G', 'A')}},
      {100, 20500, 1, 1, {cell('A', 'C')}},
  };
  ASSERT_EQ(std::size(want), pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    const pair_view& p = pairs[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(want[k].coor1, p.pair.coor1);
    EXPECT_EQ(want[k].coor2, p.pair.coor2);
    EXPECT_EQ(chr1, p.pair.chr);
    EXPECT_EQ(want[k].ifsnp1, p.pair.ifsnp1);
    EXPECT_EQ(want[k].ifsnp2, p.pair.ifsnp2);
    ASSERT_EQ(1u, p.tables.size());
    std::array<uint32_t, 16> cells{};
    for (int c : want[k].cells) cells[static_cast<size_t>(c)] = 1;
    EXPECT_EQ(cells, std::to_array(p.tables[0].joint));
  }
  EXPECT_EQ('-', pairs[3].tables[0].strand);
  EXPECT_EQ(3u, rs.sss.find(chr1, 500, 500));
  EXPECT_EQ(pair_table::npos, rs.sss.find(chr1, 300, 100));
  EXPECT_EQ(pair_table::npos, rs.sss.find(chr2, 100, 200));
}

TEST_F(PairTable, StrandsGetTheirOwnTablesInFirstSightOrder) {
  read("r1", '+', chr1, {{100, 'A'}, {200, 'A'}});
  read("r2", '-', chr1, {{100, 'C'}, {200, 'C'}});
  read("r3", '+', chr1, {{100, 'A'}, {200, 'A'}});
  read("r4", '#', chr1, {{100, 'G'}, {200, 'G'}});  // a third strand byte is kept too
  read("r5", '-', chr1, {{100, 'T'}, {200, 'T'}});
  read("r6", '#', chr1, {{100, 'G'}, {200, 'G'}});
  CX_ss_count(rs);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(1u, pairs.size());
  const auto& t = pairs[0].tables;
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ('+', t[0].strand);
  EXPECT_EQ('-', t[1].strand);
  EXPECT_EQ('#', t[2].strand);
  EXPECT_EQ(2u, t[0].joint[cell('A', 'A')]);
  EXPECT_EQ(1u, t[1].joint[cell('C', 'C')]);
  EXPECT_EQ(1u, t[1].joint[cell('T', 'T')]);
  EXPECT_EQ(2u, t[2].joint[cell('G', 'G')]);
  EXPECT_EQ(2u, total(t[0]));
  EXPECT_EQ(2u, total(t[1]));
  EXPECT_EQ(2u, total(t[2]));
}

TEST_F(PairTable, UnknownBasesCreateThePairAndStrandWithoutCounting) {
  read("r1", '+', chr1, {{100, 'N'}, {200, 'A'}});
  read("r2", '-', chr1, {{100, 'a'}, {200, 'C'}});
  read("r3", '-', chr1, {{100, 'C'}, {300, 'c'}});
  CX_ss_count(rs);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(2u, pairs.size());
  ASSERT_EQ(2u, pairs[0].tables.size());
  EXPECT_EQ('+', pairs[0].tables[0].strand);
  EXPECT_EQ('-', pairs[0].tables[1].strand);
  EXPECT_EQ(0u, total(pairs[0].tables[0]));
  EXPECT_EQ(0u, total(pairs[0].tables[1]));
  ASSERT_EQ(1u, pairs[1].tables.size());
  EXPECT_EQ(0u, total(pairs[1].tables[0]));
}

TEST_F(PairTable, SitesOffTheReadsChromosomeAreReportedAndFlaggedZero) {
  // The read was created on chr2; its observation at 500 belongs to chr1, so
  // (chr2, 500) is not a candidate.
  read("r1", '+', chr2, {{100, 'A'}, {500, 'G'}, {500, 'G'}});
  testing::internal::CaptureStderr();
  CX_ss_count(rs);
  const std::string err = testing::internal::GetCapturedStderr();
  // One message per failed lookup: (100,500) misses 500, (500,500) misses it twice.
  EXPECT_EQ("error:Can't find snv in ss!i\nerror:Can't find snv in ss!i\nerror:Can't find snv in ss!i\n", err);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(2u, pairs.size());
  EXPECT_EQ(chr2, pairs[0].pair.chr);
  EXPECT_EQ(1, pairs[0].pair.ifsnp1);
  EXPECT_EQ(0, pairs[0].pair.ifsnp2);
  EXPECT_EQ(0, pairs[1].pair.ifsnp1);
  EXPECT_EQ(0, pairs[1].pair.ifsnp2);
  EXPECT_EQ(2u, pairs[0].tables[0].joint[cell('A', 'G')]);  // both observations at 500
}

TEST_F(PairTable, ObservationsOnTwoChromosomesPairOnlyWithinEach) {
  // chr1:100 A, chr2:100 C, chr1:200 G, chr2:100 T, in that order: (chr1, 100,
  // 200) A-G first, then (chr2, 100, 100) with the later T in the row; no pair
  // across the two chromosomes, and no site looked up where it is not.
  rs.reads.record("r1", '+', chr1, {100, 'A'});
  rs.reads.record("r1", '+', chr2, {100, 'C'});
  rs.reads.record("r1", '+', chr1, {200, 'G'});
  rs.reads.record("r1", '+', chr2, {100, 'T'});
  read("r2", '+', chr1, {{100, 'C'}, {200, 'T'}});
  EXPECT_EQ(1u, rs.reads.cross_chromosome());
  testing::internal::CaptureStderr();
  CX_ss_count(rs);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(1u, rs.facts.cross_chromosome_reads);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(2u, pairs.size());
  EXPECT_EQ(chr1, pairs[0].pair.chr);
  EXPECT_EQ(100u, pairs[0].pair.coor1);
  EXPECT_EQ(200u, pairs[0].pair.coor2);
  EXPECT_EQ(1, pairs[0].pair.ifsnp1);
  EXPECT_EQ(0, pairs[0].pair.ifsnp2);
  ASSERT_EQ(1u, pairs[0].tables.size());
  EXPECT_EQ(1u, pairs[0].tables[0].joint[cell('A', 'G')]);
  EXPECT_EQ(1u, pairs[0].tables[0].joint[cell('C', 'T')]);
  EXPECT_EQ(2u, total(pairs[0].tables[0]));
  EXPECT_EQ(chr2, pairs[1].pair.chr);
  EXPECT_EQ(100u, pairs[1].pair.coor1);
  EXPECT_EQ(100u, pairs[1].pair.coor2);
  EXPECT_EQ(1, pairs[1].pair.ifsnp1);
  EXPECT_EQ(1u, pairs[1].tables[0].joint[cell('T', 'C')]);
  EXPECT_EQ(1u, total(pairs[1].tables[0]));
}

TEST_F(PairTable, CellsCountPastSixteenBits) {
  // 70,000 reads on one cell and 65,536 on another: no count wraps.
  for (int r = 0; r < 70000; ++r) read("a" + std::to_string(r), '+', chr1, {{100, 'A'}, {200, 'G'}});
  for (int r = 0; r < 65536; ++r) read("b" + std::to_string(r), '-', chr1, {{200, 'T'}, {100, 'C'}});
  read("c", '-', chr1, {{100, 'A'}, {200, 'A'}});
  CX_ss_count(rs);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(1u, pairs.size());
  ASSERT_EQ(2u, pairs[0].tables.size());
  EXPECT_EQ(70000u, pairs[0].tables[0].joint[cell('A', 'G')]);
  EXPECT_EQ(70000u, total(pairs[0].tables[0]));
  EXPECT_EQ(65536u, pairs[0].tables[1].joint[cell('C', 'T')]);
  EXPECT_EQ(1u, pairs[0].tables[1].joint[cell('A', 'A')]);
  EXPECT_EQ(65537u, total(pairs[0].tables[1]));
}

TEST(PairTableIndex, ManyPairsKeepTheirIndicesAcrossGrowth) {
  pair_table t;
  const uint32_t n = 200000;  // several index doublings and many storage chunks
  for (uint32_t k = 0; k < n; ++k) {
    bool added = false;
    ASSERT_EQ(k, t.find_or_add(k % 3, k, k + k % 7, &added));
    ASSERT_TRUE(added);
    t.count(k, '+', "ACGT"[k % 4], 'A');
  }
  for (uint32_t k = 0; k < n; k += 997) {
    bool added = true;
    EXPECT_EQ(k, t.find_or_add(k % 3, k, k + k % 7, &added));
    EXPECT_FALSE(added);
    EXPECT_EQ(k, t.find(k % 3, k, k + k % 7));
    EXPECT_EQ(pair_table::npos, t.find(k % 3 + 1, k, k + k % 7));
  }
  uint32_t seen = 0;
  bool in_order = true;
  t.drain([&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    in_order = in_order && p.coor1 == seen && tables.size() == 1 &&
               tables[0].joint[static_cast<size_t>(CX_base_index("ACGT"[seen % 4])) * 4] == 1;
    ++seen;
  });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(n, seen);
  EXPECT_TRUE(t.empty());
}

// The 4-byte index across its growth and the widening of its entry numbers
// (past 2^16 and 2^20 entries), with hashes that agree in their lower half
// (every probe then compares entries) or in the slot they start at: every key
// found with its entry, none made twice, and the entries renumbered in place.
TEST(PairTableIndex, NarrowIndexFindsEveryEntryAcrossWidening) {
  struct hashing {
    const char* name;
    uint64_t (*hash)(uint32_t key);
  };
  const hashing cases[] = {
      {"mixed", [](uint32_t key) { return mix64(key); }},
      {"one lower half", [](uint32_t key) { return mix64(key) << 32 | 0x5a5a5a5au; }},
      {"crowded slots", [](uint32_t key) { return uint64_t{key % 64} << 58 | (mix64(key) & UINT32_MAX); }},
  };
  for (const hashing& h : cases) {
    SCOPED_TRACE(h.name);
    const uint32_t n = std::string(h.name) == "crowded slots" ? 20000 : 1200000;
    narrow_index<3, 4, 64> index;
    std::vector<uint32_t> keys;  // by entry
    const auto find_or_add = [&](uint32_t key, bool* added) {
      return index.find_or_add(
          h.hash(key), [&](uint32_t e) { return keys[e] == key; },
          [&] {
            keys.push_back(key);
            return static_cast<uint32_t>(keys.size() - 1);
          },
          [&](uint32_t e) { return h.hash(keys[e]); }, added);
    };
    for (uint32_t k = 0; k < n; ++k) {
      bool added = false;
      ASSERT_EQ(k, find_or_add(k * 7 + 3, &added));
      ASSERT_TRUE(added);
    }
    uint32_t wrong = 0;
    for (uint32_t k = 0; k < n; ++k) {
      bool added = true;
      wrong += find_or_add(k * 7 + 3, &added) != k || added;
      wrong += index.find(h.hash(k * 7 + 4), [&](uint32_t e) { return keys[e] == k * 7 + 4; }) != decltype(index)::npos;
    }
    EXPECT_EQ(0u, wrong);
    index.renumber([&](uint32_t e) { return n - 1 - e; });
    std::reverse(keys.begin(), keys.end());
    for (uint32_t k = 0; k < n; k += 101)
      EXPECT_EQ(n - 1 - k, index.find(h.hash(k * 7 + 3), [&](uint32_t e) { return keys[e] == k * 7 + 3; }));
  }
}

// The compact table against plain full tables kept in a map: seeded counts on
// interleaved chromosomes, pairs with many cells, cells past 16 bits, third
// strands and unknown bases; same order, same tables, through every accessor.
TEST(PairTableIndex, CompactCountsAgreeWithFullTables) {
  struct model_pair {
    pair_t key;
    std::vector<pair_counts_t> tables;
  };
  std::vector<model_pair> model;
  std::map<std::array<uint32_t, 3>, size_t> where;
  pair_table t;
  std::mt19937 rng(23);
  const char bases[] = "ACGTNa";
  const char strands[] = "+-+-+-#";
  const auto count = [&](uint32_t chr, uint32_t c1, uint32_t c2, char strand, char b1, char b2) {
    bool added = false;
    const uint32_t i = t.find_or_add(chr, c1, c2, &added);
    const auto [at, fresh] = where.try_emplace({chr, c1, c2}, model.size());
    ASSERT_EQ(fresh, added);
    ASSERT_EQ(at->second, i);
    if (fresh) model.push_back({pair_t{c1, c2, chr}, {}});
    auto& tables = model[i].tables;
    auto it = std::find_if(tables.begin(), tables.end(), [&](const pair_counts_t& x) { return x.strand == strand; });
    if (it == tables.end()) it = tables.insert(tables.end(), pair_counts_t{strand, {}});
    if (CX_base_index(b1) >= 0 && CX_base_index(b2) >= 0) ++it->joint[CX_base_index(b1) * 4 + CX_base_index(b2)];
    t.count(i, strand, b1, b2);
  };
  for (int k = 0; k < 300000; ++k) {
    // Runs of one chromosome now and then broken by another.
    const uint32_t chr = (k / 500) % 4 == 3 ? static_cast<uint32_t>(rng() % 6) : static_cast<uint32_t>((k / 2000) % 3);
    const uint32_t c1 = static_cast<uint32_t>(rng() % 3000), c2 = c1 + static_cast<uint32_t>(rng() % 40);
    const bool varied = c1 % 5 == 0;  // a fifth of the pairs see every cell
    const char b1 = varied ? bases[rng() % 6] : 'A', b2 = varied ? bases[rng() % 6] : "AG"[rng() % 2];
    count(chr, c1, c2, strands[rng() % (varied ? 7 : 2)], b1, b2);
  }
  for (int k = 0; k < 70000; ++k) count(1, 7, 9, '-', 'C', 'T');  // past 16 bits, inline
  for (int k = 0; k < 70000; ++k) count(1, 5, 9, '+', 'G', 'G');  // past 16 bits, kept aside
  ASSERT_EQ(model.size(), t.size());
  std::vector<pair_counts_t> got;
  for (uint32_t i = 0; i < t.size(); i += 7) {
    const pair_t p = t[i];
    EXPECT_EQ(i, t.find(p.chr, p.coor1, p.coor2));
    ASSERT_EQ(model[i].key.chr, p.chr);
    ASSERT_EQ(model[i].key.coor1, p.coor1);
    ASSERT_EQ(model[i].key.coor2, p.coor2);
    got.clear();
    t.counts(i, got);
    ASSERT_EQ(model[i].tables.size(), got.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(model[i].tables[k].strand, got[k].strand);
      EXPECT_EQ(std::to_array(model[i].tables[k].joint), std::to_array(got[k].joint)) << i << " " << k;
    }
  }
  size_t seen = 0, wrong = 0;
  t.drain([&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    const model_pair& m = model[seen++];
    bool same =
        p.chr == m.key.chr && p.coor1 == m.key.coor1 && p.coor2 == m.key.coor2 && tables.size() == m.tables.size();
    for (size_t k = 0; same && k < tables.size(); ++k)
      same =
          tables[k].strand == m.tables[k].strand && std::to_array(tables[k].joint) == std::to_array(m.tables[k].joint);
    wrong += !same;
  });
  EXPECT_EQ(model.size(), seen);
  EXPECT_EQ(0u, wrong);
  EXPECT_TRUE(t.empty());
}

// Pairs whose sites lie up to and past the distance a record holds (coor2 -
// coor1 = 2^24 - 1 and more keep coor2 aside), with one cell and with five
// (counts kept aside too), among near pairs enough to grow the index: filled
// through find_or_add, and through the parts' own numbering with first
// sights in reverse (the order step renumbers every pair). Each keeps its
// coordinates, its index and its counts through every accessor.
TEST(PairTableIndex, FarPairsKeepTheirCoordinatesAndCounts) {
  constexpr uint32_t limit = (uint32_t{1} << 24) - 1;
  struct far_case {
    uint32_t coor1, coor2;
    int cells;  // cells of strand '+' with reads; 5 do not fit the record
  };
  std::vector<far_case> cases = {
      {100, 100 + limit - 1, 1},
      {100, 100 + limit, 1},
      {100, 100 + limit + 1, 1},
      {101, 101 + limit - 1, 5},
      {101, 101 + limit, 5},
      {101, 101 + limit + 1, 5},
      {7, UINT32_MAX, 2},
      {UINT32_MAX - 3, UINT32_MAX, 5},
      {9, 9, 1},
      {4096 * 5 + 3, 4096 * 5 + 3 + limit, 5},
  };
  for (uint32_t k = 0; k < 300; ++k) {  // near and far pairs side by side, over several parts
    const uint32_t c1 = 1000 + k * 1531;
    cases.push_back({c1, k % 2 ? c1 + limit - 1 + k % 5 : c1 + 1 + k, static_cast<int>(1 + k % 5)});
  }
  const char row[] = "AAAAC", col[] = "ACGTA";
  // The reads of pair i: j + 1 + i % 3 reads on cell j of '+', one on G/G of '-'.
  const auto reads_of = [&](size_t i, auto&& count) {
    for (int j = 0; j < cases[i].cells; ++j)
      for (size_t n = 0; n < static_cast<size_t>(j) + 1 + i % 3; ++n) count('+', row[j], col[j]);
    count('-', 'G', 'G');
  };
  // minus_first(i): pair i's table of '-' comes first (a first sight lowered by a read of '-').
  const auto check = [&](const pair_table& t, const std::vector<uint32_t>& index_of, auto&& minus_first) {
    ASSERT_EQ(cases.size(), t.size());
    std::vector<pair_counts_t> got;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const uint32_t at = index_of[i];
      EXPECT_EQ(at, t.find(0, cases[i].coor1, cases[i].coor2));
      const pair_t p = t[at];
      EXPECT_EQ(cases[i].coor1, p.coor1);
      EXPECT_EQ(cases[i].coor2, p.coor2);
      got.clear();
      t.counts(at, got);
      ASSERT_EQ(2u, got.size());
      const pair_counts_t& plus = got[minus_first(i) ? 1 : 0];
      const pair_counts_t& minus = got[minus_first(i) ? 0 : 1];
      EXPECT_EQ('+', plus.strand);
      EXPECT_EQ('-', minus.strand);
      pair_counts_t want{'+', {}};
      reads_of(i, [&](char strand, char b1, char b2) {
        if (strand == '+') ++want.joint[cell(b1, b2)];
      });
      EXPECT_EQ(std::to_array(want.joint), std::to_array(plus.joint));
      EXPECT_EQ(1u, minus.joint[cell('G', 'G')]);
      EXPECT_EQ(1u, total(minus));
    }
    EXPECT_EQ(pair_table::npos, t.find(0, 100, 100 + limit + 2));
    EXPECT_EQ(pair_table::npos, t.find(0, 100, 100 + limit - 2));
  };

  pair_table plain;
  std::vector<uint32_t> in_order;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool added = false;
    const uint32_t at = plain.find_or_add(0, cases[i].coor1, cases[i].coor2, &added);
    ASSERT_TRUE(added) << i;
    in_order.push_back(at);
  }
  // Each pair's reads in turn, every pair found again for each.
  for (size_t i = 0; i < cases.size(); ++i)
    reads_of(i, [&](char strand, char b1, char b2) {
      bool added = true;
      const uint32_t at = plain.find_or_add(0, cases[i].coor1, cases[i].coor2, &added);
      ASSERT_FALSE(added);
      plain.count(at, strand, b1, b2);
    });
  {
    SCOPED_TRACE("find_or_add");
    check(plain, in_order, [](size_t) { return false; });
  }

  pair_table parted;
  parted.set_parts(1, 3);
  std::vector<std::pair<uint32_t, uint32_t>> place(cases.size());  // part, its own number
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint32_t part = parted.part_of(0, cases[i].coor1);
    bool added = false;
    const uint32_t at = parted.find_or_add_in(part, 0, cases[i].coor1, cases[i].coor2, &added);
    ASSERT_TRUE(added) << i;
    parted.set_first_sight(part, at, uint64_t{cases.size() - i} << 32);
    place[i] = {part, at};
  }
  for (size_t i = 0; i < cases.size(); ++i)
    reads_of(i, [&](char strand, char b1, char b2) {
      bool added = true;
      ASSERT_EQ(place[i].second, parted.find_or_add_in(place[i].first, 0, cases[i].coor1, cases[i].coor2, &added));
      parted.count_in(place[i].first, place[i].second, strand, b1, b2);
    });
  // A read of '-' a little before the first sight lowers it for every fourth
  // pair: its '-' table goes first (the pair's tables written anew).
  const auto lowered = [](size_t i) { return i % 4 == 1; };
  for (size_t i = 0; i < cases.size(); ++i)
    if (lowered(i))
      parted.lower_first_sight(place[i].first, place[i].second, (uint64_t{cases.size() - i} << 32) - 1, '-');
  parted.order_by_first_sight(2);
  std::vector<uint32_t> reversed(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) reversed[i] = static_cast<uint32_t>(cases.size() - 1 - i);
  {
    SCOPED_TRACE("order by first sight");
    check(parted, reversed, lowered);
  }
  size_t seen = 0, wrong = 0;
  parted.drain([&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    const far_case& c = cases[cases.size() - 1 - seen++];
    wrong += p.coor1 != c.coor1 || p.coor2 != c.coor2 || tables.size() != 2;
  });
  EXPECT_EQ(cases.size(), seen);
  EXPECT_EQ(0u, wrong);
}

// The order step on one part with first sights given by hand: pairs added
// in order of their keys stay; one with a lower key than those before it goes
// before them all, the stretches of several such pairs that meet are sorted as
// one; of equal keys, a pair in order goes before one out of order, and two
// out of order keep the order they were added in. Far back, across storage
// chunks, too. Each case alone (the part copied anew: pairs out of order
// reach over much of it) and after many pairs in order (only its stretch
// sorted in place). Records, index and counts follow each pair.
TEST(PairTableIndex, OrderStepPutsPairsOutOfOrderInTheirPlaces) {
  struct order_case {
    const char* name;
    std::vector<uint64_t> keys;  // by pair added
    std::vector<uint32_t> want;  // pairs added, in the order wanted
  };
  std::vector<order_case> cases = {
      {"in order", {1, 2, 3}, {0, 1, 2}},
      {"one late", {10, 20, 30, 15}, {0, 3, 1, 2}},
      {"stretches meeting", {10, 20, 30, 25, 40, 35, 22, 50}, {0, 1, 6, 3, 2, 5, 4, 7}},
      {"apart", {10, 30, 20, 40, 60, 50}, {0, 2, 1, 3, 5, 4}},
      {"equal to one in order", {5, 9, 5}, {0, 2, 1}},
      {"equal out of order", {9, 5, 5}, {1, 2, 0}},
      {"equal in a stretch", {1, 5, 9, 3, 5}, {0, 3, 1, 4, 2}},
      {"falling", {100, 50, 40, 30, 20}, {4, 3, 2, 1, 0}},
  };
  order_case far{"far back", {}, {}};
  for (uint32_t k = 0; k < 3000; ++k) far.keys.push_back(uint64_t{k} * 2 << 32 | k % 5);
  far.keys.push_back(uint64_t{1001} << 32);  // belongs after pair 500
  far.keys.push_back(uint64_t{3} << 32);     // after pair 1
  for (uint32_t k = 0; k < 3000; ++k) {
    if (k == 2) far.want.push_back(3001);
    if (k == 501) far.want.push_back(3000);
    far.want.push_back(k);
  }
  cases.push_back(far);
  for (size_t k = 0, small = cases.size() - 1; k < small; ++k) {
    order_case after{cases[k].name, {}, {}};
    for (uint32_t j = 0; j < 2000; ++j) after.keys.push_back(j), after.want.push_back(j);
    for (const uint64_t key : cases[k].keys) after.keys.push_back(2000 + key);
    for (const uint32_t j : cases[k].want) after.want.push_back(2000 + j);
    cases.push_back(after);
  }
  for (const order_case& oc : cases) {
    SCOPED_TRACE(std::string(oc.name) + (oc.keys.size() > 2000 ? " after 2000" : ""));
    pair_table t;
    t.set_parts(1, 1);
    const auto n = static_cast<uint32_t>(oc.keys.size());
    for (uint32_t k = 0; k < n; ++k) {
      bool added = false;
      const uint32_t at = t.find_or_add_in(0, 0, 10 + k, 11 + k, &added);
      ASSERT_TRUE(added);
      t.set_first_sight(0, at, oc.keys[k]);
      for (uint32_t r = 0; r <= k % 3; ++r) t.count_in(0, at, "+-"[k % 2], "ACGT"[k % 4], 'A');
    }
    t.order_by_first_sight(1);
    ASSERT_EQ(n, t.size());
    std::vector<uint32_t> got;
    std::vector<pair_counts_t> tables;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const pair_t p = t[i];
      const uint32_t k = p.coor1 - 10;
      got.push_back(k);
      tables.clear();
      t.counts(i, tables);
      wrong += p.coor2 != 11 + k || t.find(0, p.coor1, p.coor2) != i || tables.size() != 1 ||
               tables[0].strand != "+-"[k % 2] || total(tables[0]) != k % 3 + 1 ||
               tables[0].joint[cell("ACGT"[k % 4], 'A')] != k % 3 + 1;
    }
    EXPECT_EQ(oc.want, got);
    EXPECT_EQ(0u, wrong);
  }
}

// The pair dump, as text.
std::string dumped(const run_state& rs) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  dump_pairs(rs, mem);
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

struct handed_read {
  uint32_t r;
  char strand;
  std::vector<read_allele_t> alleles;
};

// The dump a plain model gives: the reads counted in order of their numbers,
// each new pair appended, each new strand's table appended to its pair.
std::string model_dump(const run_state& rs, std::vector<handed_read> reads) {
  std::sort(reads.begin(), reads.end(), [](const handed_read& x, const handed_read& y) { return x.r < y.r; });
  struct model_pair {
    uint32_t chr, coor1, coor2;
    std::vector<pair_counts_t> tables;
  };
  std::vector<model_pair> model;
  std::map<std::array<uint32_t, 3>, size_t> where;
  for (const handed_read& r : reads)
    for (size_t a = 0; a < r.alleles.size(); ++a)
      for (size_t b = a + 1; b < r.alleles.size(); ++b) {
        const read_allele_t x = r.alleles[a], y = r.alleles[b];
        if (x.chr != y.chr) continue;
        const read_allele_t& lo = x.coor < y.coor ? x : y;
        const read_allele_t& hi = x.coor < y.coor ? y : x;
        const auto [at, fresh] = where.try_emplace({x.chr, lo.coor, hi.coor}, model.size());
        if (fresh) model.push_back({x.chr, lo.coor, hi.coor, {}});
        auto& tables = model[at->second].tables;
        auto t =
            std::find_if(tables.begin(), tables.end(), [&](const pair_counts_t& c) { return c.strand == r.strand; });
        if (t == tables.end()) t = tables.insert(tables.end(), pair_counts_t{r.strand, {}});
        if (CX_base_index(lo.base) >= 0 && CX_base_index(hi.base) >= 0)
          ++t->joint[CX_base_index(lo.base) * 4 + CX_base_index(hi.base)];
      }
  std::string want;
  for (const model_pair& p : model) {
    const auto [ifsnp1, ifsnp2] = pair_site_flags(rs, pair_t{p.coor1, p.coor2, p.chr});
    for (const pair_counts_t& t : p.tables) {
      want += rs.chroms.name(p.chr) + "\t" + std::to_string(p.coor1) + "\t" + std::to_string(p.coor2) + "\t" +
              std::to_string(ifsnp1) + "\t" + std::to_string(ifsnp2) + "\t" + t.strand;
      for (uint32_t c : t.joint) want += "\t" + std::to_string(c);
      want += "\n";
    }
  }
  return want;
}

// The pair stage on several threads against a plain model of it, the same
// seeded reads each time: more reads than one block, reads on five
// chromosomes, a few with observations on two or three of them (in any
// order), reads of one observation, sites that are not candidates. The dump
// (its order included) and the messages agree at every thread count.
TEST(PairStage, ThreadsGiveThePlainModelsTable) {
  const auto fill = [](run_state& rs) {
    std::string list;
    for (int c = 1; c <= 5; ++c)
      for (int k = 1; k <= 60; k += 3)
        list += "chr" + std::to_string(c) + "\t" + std::to_string(k * 10 - 1) + "\t" + std::to_string(k * 10) +
                "\tg\t" + std::to_string(k % 4 == 1 ? 1 : 0) + "\t+\n";
    load_candidates(rs, list);
    std::mt19937 rng(41);
    for (int r = 0; r < 150000; ++r) {
      const std::string name = "q" + std::to_string(r);
      const uint32_t home = rs.chroms.find("chr" + std::to_string(1 + (r / 3000) % 5));
      const int n = 1 + static_cast<int>(rng() % 4);
      const bool mixed = rng() % 50 == 0;
      for (int k = 0; k < n; ++k) {
        const uint32_t chr = mixed && rng() % 2 ? rs.chroms.find("chr" + std::to_string(1 + rng() % 5)) : home;
        rs.reads.record(
            name, "+-" [r % 3 == 0], chr,
            read_allele_t { static_cast<uint32_t>(10 * (1 + rng() % 60)), "ACGTN"[rng() % 5] });
      }
    }
  };
  // The model: every read in creation order, its pairs in order, each new
  // pair appended, each strand's table appended to its pair.
  run_state model_rs;
  fill(model_rs);
  std::vector<handed_read> handed;
  model_rs.reads.visit([&](const read_t& r) {
    handed.push_back({static_cast<uint32_t>(handed.size()), r.strand, {r.alleles.begin(), r.alleles.end()}});
  });
  const std::string want = model_dump(model_rs, handed);
  std::set<std::string> distinct;  // the model's pairs: chromosome, coor1 and coor2 of each line
  for (size_t at = 0; at < want.size(); at = want.find('\n', at) + 1) {
    size_t end = at;
    for (int field = 0; field < 3; ++field) end = want.find('\t', end) + 1;
    distinct.insert(want.substr(at, end - at));
  }
  std::string first_err;
  for (const int threads : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    run_state rs;
    fill(rs);
    rs.settings.threads = threads;
    testing::internal::CaptureStderr();
    CX_ss_count(rs);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rs.reads.empty());
    EXPECT_EQ(distinct.size(), rs.sss.size());
    EXPECT_TRUE(dumped(rs) == want);  // (megabytes: not printed)
    if (threads == 0) first_err = err;
    EXPECT_EQ(first_err, err);
  }
  EXPECT_NE(std::string::npos, first_err.find("error:Can't find snv in ss!i"));
}

using test::set_counts;

// A read as the scan hands it over: its creation number, strand and
// observations (chromosomes set).

// Candidates every 100 bases of 1..30000 (several 4 kb stretches) on chr1..chr4, but not every 7th
// (those coordinates are seen by reads all the same); counts for the MI stage.
void load_sites(run_state& rs) {
  std::string list;
  for (int c = 1; c <= 4; ++c)
    for (int k = 1; k <= 300; ++k)
      if (k % 7 != 0)
        list += "chr" + std::to_string(c) + "\t0\t" + std::to_string(k * 100) + "\tg\t" + std::to_string(k % 5 == 1) +
                "\t+\n";
  load_candidates(rs, list);
  std::mt19937 mt(5);
  for (site_t& site : rs.snvs)
    for (snv_t& v : site.variants) {
      const auto n = [&](uint32_t m) { return static_cast<uint32_t>(mt() % m); };
      set_counts(v, n(20), n(3), n(20), n(3));
    }
  rs.MIN_NUM = 1;
}

// Seeded reads recorded into rs.reads, walking along the chromosomes as a
// scan of sorted alignments would create them: most with two to six
// observations close together, every 25th with 20 to 40 (one site often
// twice), every 40th with a mate 20 kb away, every 60th with its mate on
// another chromosome, single observations that make no pair, and 75,000
// reads of one pair (one of its cells passes 16 bits). Returns the reads of two
// or more observations as the table numbers them.
std::vector<handed_read> record_reads(run_state& rs, uint32_t seed, int reads) {
  std::mt19937 mt(seed);
  const auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(mt() % n); };
  uint32_t chr[4];
  for (int c = 0; c < 4; ++c) chr[c] = rs.chroms.find("chr" + std::to_string(c + 1));
  for (int q = 0; q < reads; ++q) {
    const std::string name = "q" + std::to_string(q);
    const uint32_t home = static_cast<uint32_t>(q * 4 / reads);
    const uint32_t at = 1 + static_cast<uint32_t>(q % (reads / 4)) * 280 / static_cast<uint32_t>(reads / 4);
    const char strand = "+-"[rnd(2)];
    const auto obs = [&](uint32_t c, uint32_t k) {
      rs.reads.record(name, strand, chr[c], read_allele_t{100 * std::min<uint32_t>(k, 300), "ACGTNa"[rnd(6)], 0});
    };
    if (q % 1000 == 500) {  // the crowded pair, interleaved with the rest
      for (int k = 0; k < 75000 * 1000 / reads; ++k) {
        const std::string crowd = name + "c" + std::to_string(k);
        for (const uint32_t site : {12u, 15u})
          rs.reads.record(
              crowd, "+-" [k % 50 == 7], chr[1], read_allele_t { site * 100, k % 20 ? 'A' : 'G', 0 });
      }
      continue;
    }
    const uint32_t n = q % 25 == 0 ? 20 + rnd(21) : q % 9 == 0 ? 1 : 2 + rnd(5);
    for (uint32_t k = 0; k < n; ++k) obs(home, at + rnd(q % 25 == 0 ? 12 : 6));
    if (q % 40 == 0)
      for (uint32_t k = 0; k < 1 + rnd(3); ++k) obs(home, at + 200 + rnd(4));
    if (q % 60 == 0)
      for (uint32_t k = 0; k < 1 + rnd(3); ++k) obs((home + 1 + rnd(3)) % 4, 1 + rnd(300));
  }
  std::vector<handed_read> out;
  rs.reads.visit_range(0, static_cast<uint32_t>(rs.reads.size()), [&](uint32_t r, const read_t& x) {
    if (x.alleles.size() >= 2) out.push_back({r, x.strand, {x.alleles.begin(), x.alleles.end()}});
  });
  return out;
}

// Orders in which the reads are handed over.
enum class order { creation, shuffled, nearly_sorted };

std::vector<size_t> hand_over_order(order kind, size_t n, uint32_t seed) {
  std::vector<size_t> at(n);
  std::iota(at.begin(), at.end(), size_t{0});
  std::mt19937 mt(seed);
  if (kind == order::shuffled) std::shuffle(at.begin(), at.end(), mt);
  if (kind == order::nearly_sorted) {
    // Neighbours swapped now and then, and one read in 200 handed over far
    // later (some at the very end).
    for (size_t k = 0; k + 8 < n; ++k)
      if (mt() % 4 == 0) std::swap(at[k], at[k + mt() % 8]);
    std::vector<size_t> late, rest;
    for (size_t k = 0; k < n; ++k) (mt() % 200 == 0 ? late : rest).push_back(at[k]);
    for (size_t k = 0; k < late.size(); ++k) {
      const size_t pos = k % 3 == 0 ? rest.size() : std::min(rest.size(), late[k] + 5000 + mt() % 40000);
      rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(pos), late[k]);
    }
    at = rest;
  }
  return at;
}

// What a route left: the dump, the messages, the facts it sets (and for the
// stream, its backlog).
struct route_result {
  std::string dump, err;
  uint64_t cross_chromosome_reads;
  pair_backlog backlog{};
};

route_result by_read_table(int threads, uint32_t seed, int reads) {
  run_state rs;
  load_sites(rs);
  record_reads(rs, seed, reads);
  rs.settings.threads = threads;
  testing::internal::CaptureStderr();
  CX_ss_count(rs);
  const std::string err = testing::internal::GetCapturedStderr();
  return {dumped(rs), err, rs.facts.cross_chromosome_reads};
}

// Hands the reads over in the given order, flushing every `every` reads, in
// rounds of `round` reads, the backlog bound by `bound` bytes.
pair_backlog stream_into(run_state& rs, const std::vector<handed_read>& reads, const std::vector<size_t>& at,
                         size_t every, uint32_t round = 4096, size_t bound = pair_backlog_bytes) {
  pair_stream stream(rs, pair_workers(rs), round, bound);
  for (size_t k = 0; k < at.size(); ++k) {
    const handed_read& x = reads[at[k]];
    stream.add(x.r, x.strand, x.alleles);
    if ((k + 1) % every == 0) stream.flush();
  }
  stream.finish();
  return stream.backlog();
}

route_result by_stream(int threads, uint32_t seed, int reads, order kind, size_t every, uint32_t round = 4096,
                       size_t bound = pair_backlog_bytes) {
  run_state source, rs;
  load_sites(source);
  const std::vector<handed_read> handed = record_reads(source, seed, reads);
  load_sites(rs);
  rs.settings.threads = threads;
  testing::internal::CaptureStderr();
  const pair_backlog backlog =
      stream_into(rs, handed, hand_over_order(kind, handed.size(), seed + 1), every, round, bound);
  const std::string err = testing::internal::GetCapturedStderr();
  return {dumped(rs), err, rs.facts.cross_chromosome_reads, backlog};
}

// The streamed table against the read table's, reads handed over in
// creation order, shuffled, and nearly sorted with a few far late, at 1, 2,
// 3 and 8 workers: the dump (the order of pairs and of each pair's strands,
// every count), the messages and the facts agree.
TEST(PairStream, AnyHandOverOrderGivesTheReadTablesTable) {
  const int reads = 60000;
  const route_result want = by_read_table(1, 17, reads);
  ASSERT_NE(std::string::npos, want.err.find("error:Can't find snv in ss!i"));
  ASSERT_GT(want.cross_chromosome_reads, 0u);
  for (const order kind : {order::creation, order::shuffled, order::nearly_sorted})
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(kind) << ", threads " << threads);
      const route_result got = by_stream(threads, 17, reads, kind, 5000);
      EXPECT_TRUE(got.dump == want.dump);  // (megabytes: not printed)
      EXPECT_EQ(want.err, got.err);
      EXPECT_EQ(want.cross_chromosome_reads, got.cross_chromosome_reads);
    }
}

// The rounds being counted hold at most the bound (four rounds past it at
// the most), their kept buffers included: with a bound of a byte four rounds
// at a time, with one of 64 KiB a few; the table, the messages and the facts
// stay the read table's at -@ 0, 1, 3 and 8, in creation order and with
// reads far late.
TEST(PairStream, TheBacklogStaysWithinItsBound) {
  const int reads = 60000;
  const route_result want = by_read_table(1, 17, reads);
  for (const size_t bound : {size_t{1}, size_t{64} << 10})
    for (const order kind : {order::creation, order::nearly_sorted})
      for (const int threads : {0, 1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound << ", order " << static_cast<int>(kind) << ", threads "
                                        << threads);
        const route_result got = by_stream(threads, 17, reads, kind, 300, 256, bound);
        EXPECT_TRUE(got.dump == want.dump);  // (megabytes: not printed)
        EXPECT_EQ(want.err, got.err);
        EXPECT_EQ(want.cross_chromosome_reads, got.cross_chromosome_reads);
        const pair_backlog& b = got.backlog;
        EXPECT_LE(b.most_bytes, std::max(bound, 4 * b.largest_round));
        if (threads == 0) continue;  // counted as given: no backlog
        EXPECT_GT(b.largest_round, 0u);
        if (bound == 1) {
          EXPECT_LE(b.most_rounds, 4u);
        }
      }
}

// A read handed over after reads created after it: its pair comes first and
// its strand first, as in creation order.
TEST(PairStream, ALateReadTakesItsPlaceInTheOrder) {
  run_state rs;
  load_candidates(rs, "chr1\t0\t10\tg\t1\t+\nchr1\t0\t20\tg\t1\t+\nchr1\t0\t30\tg\t1\t+\n");
  const uint32_t c = rs.chroms.find("chr1");
  const std::vector<read_allele_t> r0 = {{20, 'A', c}, {10, 'C', c}, {30, 'G', c}};  // (10,20) (20,30) (10,30)
  const std::vector<read_allele_t> r1 = {{10, 'A', c}, {30, 'A', c}};
  const std::vector<read_allele_t> r2 = {{20, 'T', c}, {30, 'T', c}};
  {
    pair_stream stream(rs, 1, 1);  // each flush counts what is there
    stream.add(2, '-', r2);
    stream.flush();
    stream.add(1, '-', r1);
    stream.flush();
    stream.add(0, '+', r0);
    stream.finish();
  }
  // Cells: A C G T = 0..3, row the lower coordinate's base.
  const char* want =
      "chr1\t10\t20\t1\t1\t+\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
      "chr1\t20\t30\t1\t1\t+\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
      "chr1\t20\t30\t1\t1\t-\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\n"
      "chr1\t10\t30\t1\t1\t+\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
      "chr1\t10\t30\t1\t1\t-\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n";
  EXPECT_EQ(want, dumped(rs));
}

// First sights a compact key cannot hold: a read of 200 observations (more
// pairs than 10 bits number, and than 14), reads whose numbers lie tens and
// hundreds of thousands apart meeting the same pairs, others between them,
// all handed over
// shuffled (late reads lower the keys of pairs others made first): the dump
// is the plain model's at 1 and 3 workers.
TEST(PairStream, FirstSightsFarApartOrDeepInALongReadKeepTheirOrder) {
  run_state source;
  load_sites(source);
  const uint32_t chr1 = source.chroms.find("chr1"), chr2 = source.chroms.find("chr2");
  std::mt19937 mt(7);
  const auto site = [&](uint32_t from, uint32_t span) { return 100 * (from + static_cast<uint32_t>(mt() % span)); };
  std::vector<handed_read> reads;
  const auto read = [&](uint32_t r, uint32_t n, uint32_t from, uint32_t span) {
    handed_read x{r, "+-" [mt() % 2], {}};
    for (uint32_t k = 0; k < n; ++k) x.alleles.push_back({site(from, span), "ACGTN"[mt() % 5], mt() % 9 ? chr1 : chr2});
    reads.push_back(x);
  };
  read(3, 200, 1, 150);
  for (const uint32_t r : {10u, 30000u, 150000u, 300000u, 600001u, 900000u, 1700000u}) read(r, 6, 20, 30);
  for (uint32_t k = 0; k < 3000; ++k) read(1000 + 2 * k + (k > 1500 ? 400000 : 0), 2 + k % 5, 1 + k % 280, 8);
  const std::string want = model_dump(source, reads);
  std::shuffle(reads.begin(), reads.end(), mt);
  for (const int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    run_state rs;
    load_sites(rs);
    rs.settings.threads = threads;
    testing::internal::CaptureStderr();
    {
      pair_stream stream(rs, pair_workers(rs), 64);
      for (size_t k = 0; k < reads.size(); ++k) {
        stream.add(reads[k].r, reads[k].strand, reads[k].alleles);
        if (k % 50 == 49) stream.flush();
      }
      stream.finish();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dumped(rs) == want);  // (large: not printed)
  }
}

// Reads that show sites twice or more (mates that overlap, bases that may
// disagree), against the plain model: short reads, reads whose pairs span
// several batches of updates, reads of over a hundred observations, on one
// and on several workers, handed over in order and with reads late. Each
// repeated pair counts every time it is met, and its first sight stays that
// of its first update.
TEST(PairStream, RepeatedSitesCountEveryTime) {
  struct shape {
    const char* name;
    uint32_t reads, least, most;  // reads; observations a read, at least and at most
  };
  const shape shapes[] = {{"short", 3000, 2, 8}, {"many batches", 300, 40, 90}, {"long", 40, 130, 200}};
  for (const shape& sh : shapes)
    for (const order kind : {order::creation, order::nearly_sorted})
      for (const int threads : {0, 3}) {
        SCOPED_TRACE(testing::Message() << sh.name << ", order " << static_cast<int>(kind) << ", -@ " << threads);
        run_state rs;
        load_sites(rs);
        rs.settings.threads = threads;
        std::mt19937 mt(7);
        const auto rnd = [&](uint32_t m) { return static_cast<uint32_t>(mt() % m); };
        std::vector<handed_read> reads;
        const uint32_t chr1 = rs.chroms.find("chr1"), chr2 = rs.chroms.find("chr2");
        for (uint32_t r = 0; r < sh.reads; ++r) {
          handed_read x{r, "+-" [rnd(2)], {}};
          const uint32_t n = sh.least + rnd(sh.most - sh.least + 1);
          const uint32_t from = 1 + rnd(250);
          for (uint32_t k = 0; k < n; ++k) {
            // Mostly sites a few apart, so that many come twice or more;
            // now and then one on another chromosome.
            const uint32_t chr = rnd(30) == 0 ? chr2 : chr1;
            x.alleles.push_back(read_allele_t{(from + rnd(n / 2 + 2)) * 100, "ACGTN"[rnd(5)], chr});
          }
          reads.push_back(std::move(x));
        }
        const std::string want = model_dump(rs, reads);
        testing::internal::CaptureStderr();
        stream_into(rs, reads, hand_over_order(kind, reads.size(), 9), 500);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(dumped(rs) == want);  // (long: not printed)
      }
}

// The MI stage after either route: every sum, value and p-value bit for bit.
TEST(PairStream, MiStageAgreesAfterEitherRoute) {
  const auto mi_of = [](run_state& rs) {
    rs.settings.threads = 3;
    testing::internal::CaptureStderr();
    CX_MI_cal_m(rs);
    std::string sums = testing::internal::GetCapturedStderr();
    sums += format("%a %a %u %s\n", double{rs.facts.background_mean}, double{rs.facts.background_sd},
                   rs.facts.background_pairs, rs.facts.background_state.c_str());
    for (const site_t& site : rs.snvs)
      for (const snv_t& v : site.variants) sums += format("%a %d %a\n", double{v.mi}, v.ifmi, v.mip(rs.snvs.mi_fit));
    return sums;
  };
  const int reads = 30000;
  run_state table_rs;
  load_sites(table_rs);
  record_reads(table_rs, 29, reads);
  table_rs.settings.threads = 3;
  testing::internal::CaptureStderr();
  CX_ss_count(table_rs);
  testing::internal::GetCapturedStderr();
  const std::string want = mi_of(table_rs);

  run_state source, rs;
  load_sites(source);
  const std::vector<handed_read> handed = record_reads(source, 29, reads);
  load_sites(rs);
  rs.settings.threads = 3;
  testing::internal::CaptureStderr();
  stream_into(rs, handed, hand_over_order(order::nearly_sorted, handed.size(), 30), 3000);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(mi_of(rs) == want);
}

// Two keys of a worker's places that take the same slot: the same
// coordinates in two parts, the same coor1, the same coor2, or nothing the
// same.
struct place_key {
  uint32_t part, coor1, coor2;
};
struct colliding_keys {
  const char* kind;
  place_key first, second;
};

// The first such keys of every kind, by pigeonhole: pairs of one coor1 with
// as many partners as the places have slots (and more), of one coor2, of
// neither (coor2 = coor1 + 1000), and the last on chromosomes chr and other,
// in the parts part_of gives.
template <class PartOf>
std::vector<colliding_keys> find_colliding_keys(const pair_places& places, uint32_t chr, uint32_t other,
                                                PartOf&& part_of) {
  const uint32_t from = 70000, span = static_cast<uint32_t>(places.slots()) * 2;
  const auto key = [&](uint32_t c, uint32_t coor1, uint32_t coor2) {
    return place_key{part_of(c, coor1), coor1, coor2};
  };
  // The first two keys of line(0), line(1), ... that take one slot.
  const auto first_two = [&](const char* kind, auto&& line) -> colliding_keys {
    std::unordered_map<size_t, place_key> seen;
    for (uint32_t k = 0; k < span; ++k) {
      const place_key x = line(k);
      const auto [it, fresh] = seen.try_emplace(places.slot_of(x.part, x.coor1, x.coor2), x);
      if (!fresh && it->second.part == x.part) return {kind, it->second, x};
    }
    return {nullptr, {}, {}};
  };
  std::vector<colliding_keys> out = {
      first_two("coor1 the same", [&](uint32_t k) { return key(chr, from, from + 1 + k); }),
      first_two("coor2 the same", [&](uint32_t k) { return key(chr, from + k, from + span + 1); }),
      first_two("nothing the same", [&](uint32_t k) { return key(chr, from + k, from + k + 1000); })};
  for (uint32_t coor1 = from; coor1 < from + 64 * span; ++coor1) {
    const place_key x = key(chr, coor1, coor1 + 1), y = key(other, coor1, coor1 + 1);
    if (x.part != y.part && places.slot_of(x.part, coor1, coor1 + 1) == places.slot_of(y.part, coor1, coor1 + 1)) {
      out.push_back({"two parts", x, y});
      break;
    }
  }
  std::erase_if(out, [](const colliding_keys& c) { return c.kind == nullptr; });
  return out;
}

// A worker's places never give the number of one pair for another that
// takes its slot, whichever part of the key differs; the newest key put is
// found.
TEST(PairStream, PlacesNeverStandForAnotherPair) {
  pair_places places;
  const auto part_of = [](uint32_t chr, uint32_t coor1) { return chr * 3 + coor1 % 3; };
  const std::vector<colliding_keys> cases = find_colliding_keys(places, 0, 1, part_of);
  ASSERT_EQ(4u, cases.size());
  for (const colliding_keys& c : cases) {
    SCOPED_TRACE(c.kind);
    places.clear();
    const place_key& a = c.first;
    const place_key& b = c.second;
    ASSERT_EQ(places.slot_of(a.part, a.coor1, a.coor2), places.slot_of(b.part, b.coor1, b.coor2));
    EXPECT_EQ(pair_places::none, places.find(a.part, a.coor1, a.coor2));
    places.put(a.part, a.coor1, a.coor2, 7);
    EXPECT_EQ(7u, places.find(a.part, a.coor1, a.coor2));
    EXPECT_EQ(pair_places::none, places.find(b.part, b.coor1, b.coor2));
    places.put(b.part, b.coor1, b.coor2, 9);
    EXPECT_EQ(9u, places.find(b.part, b.coor1, b.coor2));
    const uint32_t left = places.find(a.part, a.coor1, a.coor2);
    EXPECT_TRUE(left == pair_places::none || left == 7u) << left;
  }
}

// Reads whose pairs take one slot of the worker's places by turns (the same
// coordinates on two chromosomes, pairs of one coor1 or one coor2, pairs of
// nothing the same), each pair also met by reads in between, against the
// plain model: every pair keeps its own counts and its place in the order.
TEST(PairStream, PairsSharingASlotOfThePlacesKeepTheirOwnCounts) {
  run_state source;
  load_sites(source);
  const uint32_t chr1 = source.chroms.find("chr1"), chr2 = source.chroms.find("chr2");
  pair_table one_worker;  // the parts of a stream of one worker
  one_worker.set_parts(static_cast<uint32_t>(source.chroms.size()), 1);
  const std::vector<colliding_keys> cases = find_colliding_keys(
      pair_places{}, chr1, chr2, [&](uint32_t chr, uint32_t coor1) { return one_worker.part_of(chr, coor1); });
  ASSERT_EQ(4u, cases.size());
  const auto chr_of = [&](const place_key& k) { return k.part == one_worker.part_of(chr1, k.coor1) ? chr1 : chr2; };
  std::mt19937 mt(3);
  std::vector<handed_read> reads;
  const auto read = [&](const place_key& k) {
    handed_read x{static_cast<uint32_t>(reads.size()), "+-" [mt() % 2], {}};
    const uint32_t chr = chr_of(k);
    x.alleles = {{k.coor1, "ACGTN"[mt() % 5], chr}, {k.coor2, "ACGTN"[mt() % 5], chr}};
    // Now and then a third site: pairs between, numbered apart in each part.
    if (mt() % 3 == 0) x.alleles.push_back({k.coor2 + 1 + static_cast<uint32_t>(mt() % 50), 'C', chr});
    reads.push_back(x);
  };
  for (int round = 0; round < 40; ++round)
    for (const colliding_keys& c : cases) {
      read(round % 2 ? c.second : c.first);
      read(round % 2 ? c.first : c.second);
    }
  const std::string want = model_dump(source, reads);
  for (const int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    run_state rs;
    load_sites(rs);
    rs.settings.threads = threads;
    testing::internal::CaptureStderr();
    stream_into(rs, reads, hand_over_order(order::creation, reads.size(), 1), 100);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(want, dumped(rs));
  }
}

}  // namespace
}  // namespace corvex
