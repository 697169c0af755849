#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "mutual_info.hpp"
#include "pairs.hpp"
#include "stats_support.hpp"

namespace corvex {
namespace {

using test::load_candidates;
using test::set_counts;

// A read as the scan hands it over: its creation number, strand and
// observations (chromosomes set).
struct handed_read {
  uint32_t r;
  char strand;
  std::vector<read_allele_t> alleles;
};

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
          rs.reads.record(crowd, "+-"[k % 50 == 7], chr[1], read_allele_t{site * 100, k % 20 ? 'A' : 'G', 0});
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

// What a route left: the dump, the messages, the facts it sets.
struct route_result {
  std::string dump, err;
  uint64_t cross_chromosome_reads;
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

// Hands the reads over in the given order, flushing every `every` reads.
void stream_into(run_state& rs, const std::vector<handed_read>& reads, const std::vector<size_t>& at, size_t every) {
  pair_stream stream(rs, pair_workers(rs));
  for (size_t k = 0; k < at.size(); ++k) {
    const handed_read& x = reads[at[k]];
    stream.add(x.r, x.strand, x.alleles);
    if ((k + 1) % every == 0) stream.flush();
  }
  stream.finish();
}

route_result by_stream(int threads, uint32_t seed, int reads, order kind, size_t every) {
  run_state source, rs;
  load_sites(source);
  const std::vector<handed_read> handed = record_reads(source, seed, reads);
  load_sites(rs);
  rs.settings.threads = threads;
  testing::internal::CaptureStderr();
  stream_into(rs, handed, hand_over_order(kind, handed.size(), seed + 1), every);
  const std::string err = testing::internal::GetCapturedStderr();
  return {dumped(rs), err, rs.facts.cross_chromosome_reads};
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
    pair_stream stream(rs, 1);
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
      for (const snv_t& v : site.variants) sums += format("%a %d %a\n", double{v.mi}, v.ifmi, v.mip);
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

}  // namespace
}  // namespace corvex
