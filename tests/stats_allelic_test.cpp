#include <gtest/gtest.h>

#include "stats_allelic.hpp"
#include "stats_support.hpp"

namespace corvex {
namespace {

using test::load_candidates;
using test::printed;
using test::variant_at;

class AllelicRatio : public ::testing::Test {
 protected:
  // Gives the variant majorN reads of A among totN (the rest C, at most as many).
  void counts(uint32_t coor, char strand, uint32_t majorN, uint32_t totN) {
    ASSERT_LE(totN - majorN, majorN);
    snv_t& v = variant_at(rs, "chr1", coor, strand);
    v.ACGT[0] = majorN;
    v.ACGT[1] = totN - majorN;
    ASSERT_EQ(majorN, v.majorN());
    ASSERT_EQ(totN, v.totN());
  }
  snv_t& v(uint32_t coor, char strand = '+') { return variant_at(rs, "chr1", coor, strand); }
  float gene_ar(const std::string& name) { return rs.genes[rs.genes.find(name)].ar; }
  run_state rs;
};

TEST_F(AllelicRatio, PoolsKnownPolymorphismsWithOnePseudoCountEach) {
  load_candidates(rs,
                  "chr1\t0\t100\tone\t1\t+\n"    // the only polymorphism of its gene: pooled
                  "chr1\t0\t110\tone\t0\t+\n"    // a candidate: not pooled
                  "chr1\t0\t200\tnone\t0\t+\n"   // no polymorphism at all
                  "chr1\t0\t300\tother\t1\t+\n"  // gene strand '-': its '+' polymorphism is not usable
                  "chr1\t0\t310\tother\t0\t-\n");
  // The gene "other" takes the strand of its first line, '+'; make it '-' by hand.
  rs.genes[rs.genes.find("other")].strand = '-';
  counts(100, '+', 30, 40);
  counts(110, '+', 60, 100);
  counts(300, '+', 50, 50);
  testing::internal::CaptureStderr();
  CX_allelic_ratio(rs);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(31.0f / 42.0f, gene_ar("one"));
  EXPECT_EQ("0.738095", printed("%f", v(100).ar(rs.genes)));
  EXPECT_EQ(v(100).ar(rs.genes), v(110).ar(rs.genes));
  EXPECT_EQ(0.5f, gene_ar("none"));
  EXPECT_EQ(0.5f, v(200).ar(rs.genes));
  EXPECT_EQ(0.5f, v(300).ar(rs.genes));
  for (uint32_t c : {100u, 110u, 200u, 300u}) EXPECT_EQ(0, v(c).ifneg) << c;
}

TEST_F(AllelicRatio, SetsAsideTheFirstUsablePolymorphism) {
  load_candidates(rs,
                  "chr1\t0\t100\tg\t1\t+\n"  // first usable: set aside
                  "chr1\t0\t100\tg\t1\t-\n"  // same site, other strand: not marked
                  "chr1\t0\t200\tg\t1\t+\n"  // pooled
                  "chr1\t0\t300\tg\t1\t+\n"  // pooled
                  "chr1\t0\t100\tg\t1\t+\n"  // the set-aside site again: repeat, pooled on this visit
                  "chr1\t0\t400\th\t1\t-\n"  // h (strand '-'): set aside
                  "chr1\t0\t500\th\t1\t+\n"  // not on h's strand: not usable
                  "chr2\t0\t100\tg\t0\t+\n");
  counts(100, '+', 9, 10);
  counts(100, '-', 1000, 1000);
  counts(200, '+', 20, 30);
  counts(300, '+', 5, 5);
  counts(400, '-', 7, 8);
  counts(500, '+', 70, 80);
  testing::internal::CaptureStderr();
  CX_allelic_ratio(rs);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // g: nsnp 5; site 100 is set aside on its first visit and pooled (through
  // its '+' variant, the gene's strand) on the two later ones: 9+20+5+9 of
  // 10+30+5+10.
  EXPECT_EQ(44.0f / 57.0f, gene_ar("g"));
  EXPECT_EQ(1, v(100, '+').ifneg);
  EXPECT_EQ(gene_ar("g"), v(100, '+').ar(rs.genes));
  EXPECT_EQ(0, v(100, '-').ifneg);
  EXPECT_EQ(gene_ar("g"), v(100, '-').ar(rs.genes));
  EXPECT_EQ(0, v(200).ifneg);
  EXPECT_EQ(0, variant_at(rs, "chr2", 100, '+').ifneg);  // same coordinate, other chromosome
  // h: nsnp 2, its only usable polymorphism is set aside, nothing pooled.
  EXPECT_EQ(0.5f, gene_ar("h"));
  EXPECT_EQ(1, v(400, '-').ifneg);
  EXPECT_EQ(0, v(500).ifneg);
}

TEST_F(AllelicRatio, ASiteKeepsTheFlagOfItsFirstLine) {
  load_candidates(rs,
                  "chr1\t0\t100\tg\t1\t+\n"    // flagged 1: first usable, set aside
                  "chr1\t0\t200\tg\t0\t+\n"    // a candidate
                  "chr1\t0\t200\tg\t1\t-\n"    // flag 1 at a candidate site: counted in nsnp, never pooled
                  "chr1\t0\t100\tg\t0\t-\n"    // flag 0 at a polymorphism: pooled through its '+' variant
                  "chr1\t0\t300\tg\t1\t+\n");  // pooled
  counts(100, '+', 9, 10);
  counts(200, '+', 50, 50);
  counts(300, '+', 4, 6);
  CX_allelic_ratio(rs);
  EXPECT_EQ(3u, rs.genes[rs.genes.find("g")].nsnp);
  EXPECT_EQ(14.0f / 18.0f, gene_ar("g"));  // (9 + 4 + 1) / (10 + 6 + 2)
  EXPECT_EQ(1, v(100).ifneg);
  EXPECT_EQ(0, v(200).ifneg);
}

TEST_F(AllelicRatio, OnlyTheExactNameInteIsFixed) {
  load_candidates(rs,
                  "chr1\t0\t100\tInte\t1\t+\nchr1\t0\t110\tInte\t1\t+\n"
                  "chr1\t0\t200\tinte\t1\t+\n"
                  "chr1\t0\t300\tIntergenic\t1\t+\n"
                  "chr1\t0\t400\tINTE\t1\t+\n");
  for (uint32_t c : {100u, 110u, 200u, 300u, 400u}) counts(c, '+', 9, 9);
  CX_allelic_ratio(rs);
  EXPECT_EQ(0.5f, gene_ar("Inte"));
  EXPECT_EQ(0.5f, v(100).ar(rs.genes));
  EXPECT_EQ(0, v(100).ifneg);  // nothing set aside although nsnp is 2
  EXPECT_EQ(0, v(110).ifneg);
  for (const char* g : {"inte", "Intergenic", "INTE"}) EXPECT_EQ(10.0f / 11.0f, gene_ar(g)) << g;
}

TEST_F(AllelicRatio, MissingSitesAndGenesAreReportedAndSkipped) {
  load_candidates(rs, "chr1\t0\t100\tg\t1\t+\nchr1\t0\t200\tg\t1\t+\n");
  counts(100, '+', 3, 4);
  counts(200, '+', 5, 6);
  gene_t& g = rs.genes[rs.genes.find("g")];
  g.members.insert(g.members.begin(), gene_member_t{150, rs.chroms.find("chr1")});  // not a site
  v(200).gene = no_id;                                                              // a gene that is not there
  testing::internal::CaptureStderr();
  CX_allelic_ratio(rs);
  EXPECT_EQ("error:Can't find the site from gene in snvs\nerror:Can't find the gene from snv!\n",
            testing::internal::GetCapturedStderr());
  // nsnp 2: 100 is the first usable and set aside; 200 is pooled.
  EXPECT_EQ(6.0f / 8.0f, g.ar);
  EXPECT_EQ(1, v(100).ifneg);
  EXPECT_EQ(0.0f, v(200).ar(rs.genes));
  EXPECT_EQ(0, v(200).ifneg);
}

}  // namespace
}  // namespace corvex
