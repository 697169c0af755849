/*
 * Checks how reads turn into per-strand 4x4 base-count tables for pairs of sites, and the order
 * and indices those pairs get. The fixture tests record a few reads into a run_state, let
 * CX_ss_count turn them into rs.sss, then read the result back through pairs_of. The index tests
 * drive pair_table directly, without reads. The last two large tests build the expected result in
 * plain vectors and a map, so that the order of pairs and strands is compared as well as the
 * counts. Draining or counting empties its source, so lookups come before a drain and each run
 * gets fresh reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
#include <random>

#include "pairs.hpp"
#include "stats_support.hpp"

namespace corvex {
namespace {

using test::load_candidates;

// Cell of row base r, column base c.
int cell(char r, char c) { return CX_base_index(r) * 4 + CX_base_index(c); }

// One pair copied out of the table: its key, the flags of its two sites and one count table per
// strand, so a test can index pairs and strands directly.
struct pair_view {
  struct {
    uint32_t coor1, coor2, chr;
    int32_t ifsnp1, ifsnp2;
  } pair;
  std::vector<pair_counts_t> tables;
};

// Walks the table by index, so element k of the result is pair k. The tests rely on this when they
// check first-sight order.
std::vector<pair_view> pairs_of(const run_state& rs) {
  std::vector<pair_view> out;
  for (uint32_t i = 0; i < rs.sss.size(); ++i) {
    const pair_t p = rs.sss[i];
    // The flags are not part of pair_t; they are worked out from the candidates in rs, which must
    // still be loaded.
    const auto [ifsnp1, ifsnp2] = pair_site_flags(rs, p);
    pair_view v{{p.coor1, p.coor2, p.chr, ifsnp1, ifsnp2}, {}};
    rs.sss.counts(i, v.tables);
    out.push_back(v);
  }
  return out;
}

// Sum of the 16 cells of one strand. Checked next to single cells, it shows that nothing was
// counted in another cell.
uint32_t total(const pair_counts_t& t) {
  uint32_t n = 0;
  for (uint32_t c : t.joint) n += c;
  return n;
}

// Six candidate sites shared by the tests: 100, 200, 300, 500 and 20500 on chr1, and 100 on chr2.
// Their flags differ (1, 0, 2, 1, 1 and 1), so swapped flags show up, and chr2 has no site at 200
// or 500, which makes failed lookups possible.
class PairTable : public ::testing::Test {
 protected:
  void SetUp() override {
    load_candidates(rs, "chr1\t99\t100\tg1\t1\t+\n"
                        "chr1\t199\t200\tg1\t0\t+\n"
                        "chr1\t299\t300\tg1\t2\t+\n"
                        "chr1\t499\t500\tg2\t1\t-\n"
                        "chr1\t20499\t20500\tg3\t1\t+\n"
                        "chr2\t99\t100\tg4\t1\t+\n");
    // The ids are looked up after the list is loaded, since the list is what names the
    // chromosomes.
    chr1 = rs.chroms.find("chr1");
    chr2 = rs.chroms.find("chr2");
  }
  // Records the observations one at a time under one name, so they join a single read in the order
  // given. That order decides the order of the read's pairs and which base is the row when a site
  // occurs twice.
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
  // Two different names with one observation each: neither read has a second observation to pair
  // with. The reads are still consumed, as the last check shows.
  CX_ss_count(rs);
  EXPECT_TRUE(rs.sss.empty());
  EXPECT_TRUE(rs.reads.empty());
}

TEST_F(PairTable, OrdersCoordinatesAndKeepsFirstSightOrder) {
  // Three observations pair as first-second, first-third, second-third, which is why (100,300) is
  // expected before (200,300).
  read("r1", '+', chr1, {{100, 'A'}, {200, 'C'}, {300, 'G'}});
  read("r2", '+', chr1, {{300, 'T'}, {100, 'G'}});     // lower coordinate second: its base is the row
  read("r3", '-', chr1, {{500, 'A'}, {500, 'G'}});     // one site twice: the later base is the row
  read("r4", '+', chr1, {{20500, 'C'}, {100, 'A'}});   // 20 kb apart, other gene
  CX_ss_count(rs);
  EXPECT_TRUE(rs.reads.empty());

  const auto pairs = pairs_of(rs);
  struct expect {
    uint32_t coor1, coor2;
    int32_t ifsnp1, ifsnp2;
    std::vector<int> cells;  // cells holding one read each
  } want[] = {
      {100, 200, 1, 0, {cell('A', 'C')}},
      {100, 300, 1, 2, {cell('A', 'G'), cell('G', 'T')}},
      {200, 300, 0, 2, {cell('C', 'G')}},
      {500, 500, 1, 1, {cell('G', 'A')}},
      {100, 20500, 1, 1, {cell('A', 'C')}},
  };
  // An assertion, because the loop below indexes want by the number of pairs found.
  ASSERT_EQ(std::size(want), pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    const pair_view& p = pairs[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(want[k].coor1, p.pair.coor1);
    EXPECT_EQ(want[k].coor2, p.pair.coor2);
    EXPECT_EQ(chr1, p.pair.chr);
    EXPECT_EQ(want[k].ifsnp1, p.pair.ifsnp1);
    EXPECT_EQ(want[k].ifsnp2, p.pair.ifsnp2);
    // Each pair here is seen on one strand only; (100,300) comes from two reads, but both are '+'.
    ASSERT_EQ(1u, p.tables.size());
    // The full set of 16 cells is compared, so a stray count in any other cell fails too.
    std::array<uint32_t, 16> cells{};
    for (int c : want[k].cells) cells[static_cast<size_t>(c)] = 1;
    EXPECT_EQ(cells, std::to_array(p.tables[0].joint));
  }
  EXPECT_EQ('-', pairs[3].tables[0].strand);
  // Pair 3 is the one r3 made from site 500 with itself. The lookup takes the lower coordinate
  // first and the chromosome is part of the key, so (300,100) and the same sites on chr2 are not
  // found.
  EXPECT_EQ(3u, rs.sss.find(chr1, 500, 500));
  EXPECT_EQ(pair_table::npos, rs.sss.find(chr1, 300, 100));
  EXPECT_EQ(pair_table::npos, rs.sss.find(chr2, 100, 200));
}

TEST_F(PairTable, StrandsGetTheirOwnTablesInFirstSightOrder) {
  read("r1", '+', chr1, {{100, 'A'}, {200, 'A'}});
  read("r2", '-', chr1, {{100, 'C'}, {200, 'C'}});
  // Returning to '+' after '-' must add to the first table and not open another; r5 and r6 do the
  // same for the other two strands.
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

// A pair or strand exists as soon as a read shows it, even if no cell can be raised. Lower-case
// bases are treated like N: 'a' and 'c' leave their totals at 0.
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
  // The pair (100,500) arises twice in this read but adds one message, so the lookup happens when
  // the pair is new: 1 + 2 = 3 messages.
  const std::string err = testing::internal::GetCapturedStderr();
  // One message per failed lookup: (100,500) misses 500, (500,500) misses it twice.
  EXPECT_EQ("error:Can't find snv in ss!i\nerror:Can't find snv in ss!i\nerror:Can't find snv in ss!i\n", err);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(2u, pairs.size());
  EXPECT_EQ(chr2, pairs[0].pair.chr);
  EXPECT_EQ(1, pairs[0].pair.ifsnp1);
  // A site that is no candidate gets flag 0, the same value as a candidate whose own flag is 0,
  // such as chr1:200.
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
  // Counts reads, not observations or skipped pairs: r1 switches chromosome three times and still
  // counts once. The figure must reach rs.facts, because the pair stage empties the reads.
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
  // The higher coordinate is recorded first, so this also checks that C, the base at 100, becomes
  // the row.
  for (int r = 0; r < 65536; ++r) read("b" + std::to_string(r), '-', chr1, {{200, 'T'}, {100, 'C'}});
  read("c", '-', chr1, {{100, 'A'}, {200, 'A'}});
  CX_ss_count(rs);
  const auto pairs = pairs_of(rs);
  ASSERT_EQ(1u, pairs.size());
  ASSERT_EQ(2u, pairs[0].tables.size());
  // In 16 bits, 70,000 would come out as 4,464 and 65,536 as 0. The extra A-A read checks that a
  // neighbouring cell is untouched by the large count.
  EXPECT_EQ(70000u, pairs[0].tables[0].joint[cell('A', 'G')]);
  EXPECT_EQ(70000u, total(pairs[0].tables[0]));
  EXPECT_EQ(65536u, pairs[0].tables[1].joint[cell('C', 'T')]);
  EXPECT_EQ(1u, pairs[0].tables[1].joint[cell('A', 'A')]);
  EXPECT_EQ(65537u, total(pairs[0].tables[1]));
}

TEST(PairTableIndex, ManyPairsKeepTheirIndicesAcrossGrowth) {
  pair_table t;
  const uint32_t n = 200000;  // several index doublings and many storage chunks
  // The first coordinate is k itself, so every key is new and must get index k. When k is a
  // multiple of 7 both coordinates are equal.
  for (uint32_t k = 0; k < n; ++k) {
    // Preset to the opposite of the expected answer, here and in the loop below, so a call that
    // never writes the flag fails.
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
    // Coordinate k was stored under chromosome k % 3 only, so the next chromosome number must
    // miss.
    EXPECT_EQ(pair_table::npos, t.find(k % 3 + 1, k, k + k % 7));
  }
  uint32_t seen = 0;
  bool in_order = true;
  // The drain must hand pairs over in index order. Each pair has one count in column A, so the
  // cell is row * 4: pair 6 has row G, index 2, and cell 8. The results are gathered in one flag
  // and checked once afterwards.
  t.drain([&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    in_order = in_order && p.coor1 == seen && tables.size() == 1 &&
               tables[0].joint[static_cast<size_t>(CX_base_index("ACGT"[seen % 4])) * 4] == 1;
    ++seen;
  });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(n, seen);
  EXPECT_TRUE(t.empty());
}

// The compact table against plain full tables kept in a map: seeded counts on
// interleaved chromosomes, pairs with many cells, cells past 16 bits, third
// strands and unknown bases; same order, same tables, through every accessor.
TEST(PairTableIndex, CompactCountsAgreeWithFullTables) {
  struct model_pair {
    pair_t key;
    std::vector<pair_counts_t> tables;
  };
  // Position in this vector is the index the table is expected to give the pair; the map finds
  // that position from the key.
  std::vector<model_pair> model;
  std::map<std::array<uint32_t, 3>, size_t> where;
  pair_table t;
  std::mt19937 rng(23);
  const char bases[] = "ACGTNa";
  const char strands[] = "+-+-+-#";
  // Applies one observation to the model and to the table, and checks that both agree on whether
  // the pair is new and on its index.
  const auto count = [&](uint32_t chr, uint32_t c1, uint32_t c2, char strand, char b1, char b2) {
    bool added = false;
    const uint32_t i = t.find_or_add(chr, c1, c2, &added);
    const auto [at, fresh] = where.try_emplace({chr, c1, c2}, model.size());
    ASSERT_EQ(fresh, added);
    ASSERT_EQ(at->second, i);
    if (fresh) model.push_back({pair_t{c1, c2, chr}, {}});
    auto& tables = model[i].tables;
    auto it = std::find_if(tables.begin(), tables.end(), [&](const pair_counts_t& x) { return x.strand == strand; });
    // The strand's table is added before the bases are checked, so an unknown base still leaves an
    // empty table, as the real one must.
    if (it == tables.end()) it = tables.insert(tables.end(), pair_counts_t{strand, {}});
    if (CX_base_index(b1) >= 0 && CX_base_index(b2) >= 0) ++it->joint[CX_base_index(b1) * 4 + CX_base_index(b2)];
    t.count(i, strand, b1, b2);
  };
  for (int k = 0; k < 300000; ++k) {
    // Runs of one chromosome now and then broken by another.
    const uint32_t chr = (k / 500) % 4 == 3 ? static_cast<uint32_t>(rng() % 6) : static_cast<uint32_t>((k / 2000) % 3);
    // The second coordinate is 0 to 39 above the first, so pairs of a site with itself occur and
    // keys come back often enough to build up counts.
    const uint32_t c1 = static_cast<uint32_t>(rng() % 3000), c2 = c1 + static_cast<uint32_t>(rng() % 40);
    const bool varied = c1 % 5 == 0;  // a fifth of the pairs see every cell
    // Outside the varied fifth a pair sees only A-A and A-G, on '+' and '-'. Varied pairs draw
    // from all six letters and may also get the '#' strand.
    const char b1 = varied ? bases[rng() % 6] : 'A', b2 = varied ? bases[rng() % 6] : "AG"[rng() % 2];
    count(chr, c1, c2, strands[rng() % (varied ? 7 : 2)], b1, b2);
  }
  // First coordinate 7 is outside the varied fifth, so its pair has few cells; 5 in the next loop
  // is inside it. Large counts are thus tried on both kinds of pair.
  for (int k = 0; k < 70000; ++k) count(1, 7, 9, '-', 'C', 'T');  // past 16 bits, inline
  for (int k = 0; k < 70000; ++k) count(1, 5, 9, '+', 'G', 'G');  // past 16 bits, kept aside
  ASSERT_EQ(model.size(), t.size());
  std::vector<pair_counts_t> got;
  // Reading by index has to come before the drain, which empties the table. A sample of every
  // seventh pair is enough here, as the drain compares them all.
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
    // The table counts are compared before the loop, and the loop stops once same is false, so
    // m.tables[k] stays in range.
    bool same = p.chr == m.key.chr && p.coor1 == m.key.coor1 && p.coor2 == m.key.coor2 && tables.size() == m.tables.size();
    for (size_t k = 0; same && k < tables.size(); ++k)
      same = tables[k].strand == m.tables[k].strand && std::to_array(tables[k].joint) == std::to_array(m.tables[k].joint);
    wrong += !same;
  });
  EXPECT_EQ(model.size(), seen);
  EXPECT_EQ(0u, wrong);
  EXPECT_TRUE(t.empty());
}

// The pair dump, as text.
std::string dumped(const run_state& rs) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  dump_pairs(rs, mem);
  // The stream sets buf and len reliably only once it is flushed or closed, so it is closed before
  // they are read. The buffer then belongs to the caller, who must free it.
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The pair stage on several threads against a plain model of it, the same
// seeded reads each time: more reads than one block, reads on five
// chromosomes, a few with observations on two or three of them (in any
// order), reads of one observation, sites that are not candidates. The dump
// (its order included) and the messages agree at every thread count.
TEST(PairStage, ThreadsGiveThePlainModelsTable) {
  // Candidates lie at 10, 40, ... 580 while reads observe any multiple of 10 up to 600, so two
  // thirds of the observed sites are no candidates. The generator is seeded inside, so each call
  // records identical reads.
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
      // The home chromosome changes every 3000 reads: reads 0 to 2999 are on chr1, 3000 to 5999 on
      // chr2, and after chr5 it starts over.
      const uint32_t home = rs.chroms.find("chr" + std::to_string(1 + (r / 3000) % 5));
      const int n = 1 + static_cast<int>(rng() % 4);
      const bool mixed = rng() % 50 == 0;
      for (int k = 0; k < n; ++k) {
        // In a mixed read about half the observations draw their chromosome anew, and the draw may
        // give the home one again.
        const uint32_t chr = mixed && rng() % 2 ? rs.chroms.find("chr" + std::to_string(1 + rng() % 5)) : home;
        rs.reads.record(name, "+-"[r % 3 == 0], chr, read_allele_t{static_cast<uint32_t>(10 * (1 + rng() % 60)), "ACGTN"[rng() % 5]});
      }
    }
  };
  // The model: every read in creation order, its pairs in order, each new
  // pair appended, each strand's table appended to its pair.
  run_state model_rs;
  fill(model_rs);
  struct model_pair {
    uint32_t chr, coor1, coor2;
    std::vector<pair_counts_t> tables;
  };
  std::vector<model_pair> model;
  std::map<std::array<uint32_t, 3>, size_t> where;
  model_rs.reads.visit([&](const read_t& r) {
    for (size_t a = 0; a < r.alleles.size(); ++a)
      for (size_t b = a + 1; b < r.alleles.size(); ++b) {
        const read_allele_t x = r.alleles[a], y = r.alleles[b];
        if (x.chr != y.chr) continue;
        // On equal coordinates lo is y, the later observation, so its base becomes the row, the
        // same rule the small tests check by hand.
        const read_allele_t& lo = x.coor < y.coor ? x : y;
        const read_allele_t& hi = x.coor < y.coor ? y : x;
        const auto [at, fresh] = where.try_emplace({x.chr, lo.coor, hi.coor}, model.size());
        if (fresh) model.push_back({x.chr, lo.coor, hi.coor, {}});
        auto& tables = model[at->second].tables;
        auto t = std::find_if(tables.begin(), tables.end(), [&](const pair_counts_t& c) { return c.strand == r.strand; });
        if (t == tables.end()) t = tables.insert(tables.end(), pair_counts_t{r.strand, {}});
        if (CX_base_index(lo.base) >= 0 && CX_base_index(hi.base) >= 0)
          ++t->joint[CX_base_index(lo.base) * 4 + CX_base_index(hi.base)];
      }
  });
  std::string want;
  for (const model_pair& p : model) {
    // A site that is no candidate gives a null pointer here and prints flag 0.
    const site_t* s1 = model_rs.snvs.lookup(p.chr, p.coor1);
    const site_t* s2 = model_rs.snvs.lookup(p.chr, p.coor2);
    for (const pair_counts_t& t : p.tables) {
      want += model_rs.chroms.name(p.chr) + "\t" + std::to_string(p.coor1) + "\t" + std::to_string(p.coor2) + "\t" +
              std::to_string(s1 ? s1->ifsnp : 0) + "\t" + std::to_string(s2 ? s2->ifsnp : 0) + "\t" + t.strand;
      for (uint32_t c : t.joint) want += "\t" + std::to_string(c);
      want += "\n";
    }
  }
  std::string first_err;
  // Each thread count gets its own state, because the pair stage uses up the reads. The dump is
  // compared with the model; the messages are not modelled, so those of the first run serve as the
  // reference for the others.
  for (const int threads : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    run_state rs;
    fill(rs);
    rs.settings.threads = threads;
    testing::internal::CaptureStderr();
    CX_ss_count(rs);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rs.reads.empty());
    EXPECT_EQ(model.size(), rs.sss.size());
    EXPECT_TRUE(dumped(rs) == want);  // (megabytes: not printed)
    if (threads == 0) first_err = err;
    EXPECT_EQ(first_err, err);
  }
  // Makes sure the messages compared above were not simply all empty.
  EXPECT_NE(std::string::npos, first_err.find("error:Can't find snv in ss!i"));
}

}  // namespace
}  // namespace corvex
