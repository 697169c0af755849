#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <regex>

#include "error.hpp"
#include "stats_mutual_info.hpp"
#include "stats_pairs.hpp"
#include "stats_support.hpp"
#include "strand.hpp"

namespace corvex {
namespace {

using test::load_candidates;
using test::printed;
using test::set_counts;
using test::variant_at;

// A joint table from (row base, column base, reads) triples.
struct joint_table {
  uint32_t cells[16] = {};
  joint_table(std::initializer_list<std::tuple<char, char, uint32_t>> entries) {
    for (auto [r, c, n] : entries) cells[CX_base_index(r) * 4 + CX_base_index(c)] += n;
  }
};

TEST(MutualInformation, WorkedExamplePrintsAsGiven) {
  const joint_table j{{'A', 'A', 5}, {'A', 'G', 1}, {'G', 'G', 4}};
  const uint32_t m1[4] = {6, 0, 4, 0}, m2[4] = {5, 0, 5, 0};
  const float mi = CX_mi_cal_modify(j.cells, m1, m2, 5);
  EXPECT_EQ("0.422810", printed("%f", mi));
  // 0.5 ln(0.5/0.3) + 0.1 ln(0.1/0.3) + 0.4 ln(0.4/0.2), worked out in long double.
  const long double exact = 0.5L * std::log(0.5L / 0.3L) + 0.1L * std::log(0.1L / 0.3L) + 0.4L * std::log(2.0L);
  EXPECT_NEAR(double(exact), mi, 1e-6);
}

TEST(MutualInformation, RefusesTotalsBelowTheMinimum) {
  struct {
    uint32_t a1, a2, aa;  // marginal A counts of the two sites and joint A/A reads
    int32_t min_num;
    bool refused;
  } cases[] = {
      {5, 5, 5, 5, false},
      {4, 5, 5, 5, true},
      {5, 4, 5, 5, true},
      {5, 5, 4, 5, true},
      {70000, 70000, 70000, 65536, false},  // totals past 16 bits stay whole
      {70000, 70000, 4464, 70000, true},    // a 16-bit joint total would wrap... and here is just short
      {1, 1, 1, 0, false},
      {0, 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    const joint_table j{{'A', 'A', c.aa}};
    const uint32_t m1[4] = {c.a1, 0, 0, 0}, m2[4] = {c.a2, 0, 0, 0};
    const float mi = CX_mi_cal_modify(j.cells, m1, m2, c.min_num);
    EXPECT_EQ(c.refused, mi == -1.0f) << c.a1 << " " << c.a2 << " " << c.aa << " min " << c.min_num;
    if (!c.refused) {
      EXPECT_EQ(0.0f, mi);  // all reads on A at both sites: ln 1
    }
  }
}

TEST(MutualInformation, EdgeTables) {
  // Joint counts on a base that one site never showed: that cell is skipped.
  {
    const joint_table j{{'A', 'A', 5}, {'C', 'C', 5}};
    const uint32_t m1[4] = {10, 0, 0, 0}, m2[4] = {5, 5, 0, 0};
    EXPECT_EQ(0.0f, CX_mi_cal_modify(j.cells, m1, m2, 5));
  }
  // The product of the marginals: exactly 0, a value like any other.
  {
    const joint_table j{{'A', 'A', 1}, {'A', 'G', 1}, {'G', 'A', 1}, {'G', 'G', 1}};
    const uint32_t m[4] = {2, 0, 2, 0};
    const std::optional<float> mi = mi_of(j.cells, m, m, 4);
    ASSERT_TRUE(mi.has_value());
    EXPECT_EQ(0.0f, *mi);
  }
  // Skipped cells can leave the value below zero.
  {
    const joint_table j{{'A', 'C', 4}, {'A', 'G', 4}, {'T', 'T', 4}};
    const uint32_t m1[4] = {12, 0, 0, 0}, m2[4] = {0, 6, 6, 0};
    // Two cells of 1/3 against 1 x 1/2; the T/T cell has no marginal at the first site.
    EXPECT_EQ("-0.270310", printed("%f", CX_mi_cal_modify(j.cells, m1, m2, 5)));
  }
  // No minimum: zero totals give NaN, which is a value.
  {
    const joint_table j{};
    const uint32_t m[4] = {0, 0, 0, 0};
    const std::optional<float> mi = mi_of(j.cells, m, m, 0);
    ASSERT_TRUE(mi.has_value());
    EXPECT_TRUE(std::isnan(*mi));
  }
}

// mi_of_shares against mi_of, its reference, to the bit: seeded tables of
// few and many reads, empty rows and columns, zero totals (with no minimum:
// NaN), marginals that miss bases the table shows, totals past 16 bits, and
// minimums either side of the totals.
TEST(MutualInformation, SharesGiveTheReferenceBits) {
  std::mt19937 mt(11);
  auto pick = [&](std::initializer_list<uint32_t> values) { return values.begin()[mt() % values.size()]; };
  uint32_t refused = 0, nan = 0;
  for (int n = 0; n < 200000; ++n) {
    uint32_t joint[16], m1[4], m2[4];
    const uint32_t sparse = mt() % 4;  // the more, the more empty cells
    for (uint32_t& c : joint) c = mt() % 4 < sparse ? 0 : pick({1, 2, 3, 7, 40, 65535, 65536, 100000});
    for (uint32_t& c : m1) c = mt() % 3 == 0 ? 0 : pick({1, 2, 5, 9, 33, 70000});
    for (uint32_t& c : m2) c = mt() % 3 == 0 ? 0 : pick({1, 3, 4, 10, 65535});
    const int32_t min_num = static_cast<int32_t>(pick({0, 1, 5, 9, 70000}));
    const std::optional<float> want = mi_of(joint, m1, m2, min_num);
    const std::optional<float> got = mi_of_shares(joint, shares_of(m1), shares_of(m2), min_num);
    ASSERT_EQ(want.has_value(), got.has_value()) << n;
    if (!want) {
      ++refused;
      continue;
    }
    nan += std::isnan(*want) ? 1u : 0u;
    ASSERT_EQ(std::bit_cast<uint32_t>(*want), std::bit_cast<uint32_t>(*got)) << n << ": " << *want << " " << *got;
  }
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(nan, 1000u);  // marginals of no reads
  // No reads at all and no minimum: every cell is 0 / 0.
  const uint32_t none[16] = {}, m[4] = {0, 0, 0, 0}, some[4] = {3, 0, 0, 1};
  for (const uint32_t* a : {m, some}) {
    const std::optional<float> want = mi_of(none, a, some, 0),
                               got = mi_of_shares(none, shares_of(a), shares_of(some), 0);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(std::bit_cast<uint32_t>(*want), std::bit_cast<uint32_t>(*got));
  }
}

TEST(Background, WorkedExample) {
  mi_background list;
  CX_mi_dis_add(list, 0.2f);
  CX_mi_dis_add(list, 0.4f);
  const float mean = (0.2f + 0.4f) / 2.0f;
  const float sd = CX_mi_dis_sd(list, mean);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ("0.300000", printed("%f", mean));
  EXPECT_EQ("0.100000", printed("%f", sd));
  EXPECT_EQ("2.275013e-02", printed("%e", CX_mi_pvalue(0.1f, mean, sd)));  // z about -2
}

TEST(Background, NormTestAveragesAndMarksUncredited) {
  run_state rs;
  load_candidates(rs, "c\t0\t10\tg\t1\t+\nc\t0\t10\tg\t1\t-\nc\t0\t20\tg\t0\t+\n");
  snv_t& twice = variant_at(rs, "c", 10, '+');
  twice.mi = 0.2f;  // two credits of 0.1
  twice.ifmi = 2;
  variant_at(rs, "c", 10, '-').mi = 0.0f;  // never credited
  snv_t& once = variant_at(rs, "c", 20, '+');
  once.mi = 0.5f;
  once.ifmi = 1;
  CX_mi_norm_test(rs, 0.3f, 0.1f);
  EXPECT_EQ("0.100000", printed("%f", twice.mi));
  EXPECT_EQ(2, twice.ifmi);
  EXPECT_EQ("2.275013e-02", printed("%e", twice.mip(rs.snvs.mi_fit)));
  const snv_t& none = variant_at(rs, "c", 10, '-');
  EXPECT_EQ(-1, none.ifmi);
  EXPECT_EQ(-1.0f, none.mi);
  EXPECT_EQ(-1.0, none.mip(rs.snvs.mi_fit));
  EXPECT_EQ("0.500000", printed("%f", once.mi));
  EXPECT_EQ("9.772499e-01", printed("%e", once.mip(rs.snvs.mi_fit)));  // z about +2
}

// mip as the MI stage leaves it: worked by hand (z = (0.1 - 0.3) / 0.1 = -2).
TEST(Background, MipByCreditsAndBackground) {
  const mi_fit_t none, usable{true, true, 0.3f, 0.1f}, unusable{true, false, 0.3f, 0.0f};
  struct {
    int32_t ifmi;
    const mi_fit_t* fit;
    const char* mip;
  } cases[] = {
      {0, &none, "0.000000e+00"},      // before the MI stage
      {2, &none, "0.000000e+00"},      // credited, not yet averaged
      {-1, &none, "-1.000000e+00"},    // marked uncredited by hand
      {-1, &usable, "-1.000000e+00"},  // never credited
      {2, &usable, "2.275013e-02"},   {2, &unusable, "nan"},
  };
  for (const auto& c : cases) {
    snv_t v;
    v.mi = 0.1f;
    v.ifmi = c.ifmi;
    EXPECT_EQ(c.mip, printed("%e", v.mip(*c.fit))) << c.ifmi << " " << c.fit->fitted << c.fit->usable;
  }
}

TEST(Background, KnownPolymorphismPairCheck) {
  site_t snp1, snp2, cand;
  snp1.ifsnp = snp2.ifsnp = 1;
  cand.ifsnp = 2;
  EXPECT_EQ(1, CX_check_snp_pair(&snp1, &snp2));
  EXPECT_EQ(0, CX_check_snp_pair(&snp1, &cand));
  EXPECT_EQ(0, CX_check_snp_pair(&cand, &snp1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, CX_check_snp_pair(&snp1, nullptr));
  EXPECT_EQ("error:Can't fine the snv in snp check!", testing::internal::GetCapturedStderr());
}

// The end of the line on a weak or missing background: what to do.
constexpr char remedy[] =
    "give the candidate list a known set (corvex-candidates -k), mark known polymorphisms with 1 in column 5, or "
    "check -s\n";
// The line without a usable background, for the reason why.
std::string no_background(const std::string& why) {
  return "corvex: no background: " + why + ", so mip cannot be computed and is nan in every row with an MI value; " +
         remedy;
}

TEST(Background, StateByValuesAndSpread) {
  struct {
    uint32_t values;
    float sd;
    background_state state;
  } cases[] = {
      {0, NAN, background_state::none},
      {1, 0.0f, background_state::none},
      {2, 0.0f, background_state::none},  // equal values: no spread
      {2, NAN, background_state::none},
      {2, 0.1f, background_state::weak},
      {weak_background_below - 1, 0.1f, background_state::weak},
      {weak_background_below, 0.1f, background_state::ok},
      {1000, 1e-30f, background_state::ok},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state, background_state_of(c.values, c.sd)) << c.values << " " << c.sd;
  EXPECT_STREQ("ok", background_state_name(background_state::ok));
  EXPECT_STREQ("weak", background_state_name(background_state::weak));
  EXPECT_STREQ("none", background_state_name(background_state::none));
}

TEST(Background, UnusableBackgroundGivesNanNotMinusNan) {
  run_state rs;
  load_candidates(rs, "c\t0\t10\tg\t1\t+\nc\t0\t20\tg\t0\t+\n");
  snv_t& credited = variant_at(rs, "c", 10, '+');
  credited.mi = 0.4f;
  credited.ifmi = 1;
  const float nan_mean = -std::nanf("");  // 0/0 may carry the sign bit
  CX_mi_norm_test(rs, nan_mean, nan_mean, false);
  EXPECT_EQ("nan", printed("%e", credited.mip(rs.snvs.mi_fit)));
  EXPECT_EQ("0.400000", printed("%f", credited.mi));
  EXPECT_EQ(-1.0, variant_at(rs, "c", 20, '+').mip(rs.snvs.mi_fit));  // never credited: -1 as ever
}

TEST(Background, SecondBaseReads) {
  struct {
    uint32_t counts[4];
    uint32_t second;
  } cases[] = {
      {{10, 0, 0, 0}, 0}, {{10, 0, 3, 0}, 3}, {{1, 2, 3, 4}, 3},
      {{5, 5, 0, 0}, 5},  {{0, 0, 0, 0}, 0},  {{0, 2, 9, 2}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, second_base_reads(c.counts));
}

// Whole MI stage over a hand-built run state.
class MiStage : public ::testing::Test {
 protected:
  void reads(uint32_t n, char strand, uint32_t coor1, char b1, uint32_t coor2, char b2) {
    const uint32_t chr = rs.chroms.find("chr1");
    for (uint32_t k = 0; k < n; ++k) {
      const std::string name = "r" + std::to_string(serial++);
      rs.reads.record(name, strand, chr, {coor1, b1});
      rs.reads.record(name, strand, chr, {coor2, b2});
    }
  }
  // Runs the pair and MI stages; returns standard error.
  std::string run() {
    testing::internal::CaptureStderr();
    CX_ss_count(rs);
    CX_MI_cal_m(rs);
    return testing::internal::GetCapturedStderr();
  }
  snv_t& v(uint32_t coor, char strand = '+') { return variant_at(rs, "chr1", coor, strand); }
  run_state rs;
  int serial = 0;
};

TEST_F(MiStage, BackgroundOfOneValueAndCredits) {
  load_candidates(rs,
                  "chr1\t0\t100\tg\t1\t+\nchr1\t0\t200\tg\t1\t+\n"  // the background pair
                  "chr1\t0\t300\tg\t0\t+\nchr1\t0\t400\tg\t1\t+\n"  // a candidate with a polymorphism
                  "chr1\t0\t500\tg\t0\t+\nchr1\t0\t600\tg\t0\t+\n"  // two candidates
                  "chr1\t0\t700\tg\t0\t+\nchr1\t0\t800\tg\t0\t+\n"  // seen on 4 reads only
                  "chr1\t0\t900\tg\t1\t+\n");                       // never seen
  set_counts(v(100), 6, 0, 4, 0);
  for (uint32_t c : {200u, 300u, 400u, 500u, 600u, 700u, 800u}) set_counts(v(c), 5, 0, 5, 0);
  reads(5, '+', 100, 'A', 200, 'A');
  reads(1, '-', 100, 'A', 200, 'G');
  reads(4, '+', 200, 'G', 100, 'G');
  reads(5, '+', 300, 'A', 400, 'A');  // ln 4
  reads(1, '+', 500, 'A', 600, 'A');  // 0.4 ln 1.6 + 0.6 ln 0.8
  reads(1, '+', 500, 'A', 600, 'G');
  reads(1, '-', 500, 'G', 600, 'A');
  reads(1, '+', 500, 'G', 600, 'G');
  reads(1, '+', 500, 'A', 600, 'A');
  reads(4, '+', 700, 'A', 800, 'A');
  const std::string err = run();

  // One value has no spread: no p-value can be worked out.
  EXPECT_EQ("meanMI:0.422810\tsdMI:0.000000\n" +
                no_background("only one pair of two known polymorphisms got an MI value, too few for a spread"),
            err);
  EXPECT_EQ("none", rs.facts.background_state);
  EXPECT_TRUE(rs.sss.empty());
  struct {
    uint32_t coor;
    int32_t ifmi;
    const char* mi;
    const char* mip;
  } want[] = {
      {100, 1, "0.422810", "nan"},  // equal to the mean: no longer 0
      {200, 1, "0.422810", "nan"},
      {300, 1, "1.386294", "nan"},  // above the mean: no longer 1
      {400, 1, "1.386294", "nan"},
      {500, 1, "0.054115", "nan"},  // below the mean: no longer 0
      {600, 1, "0.054115", "nan"},
      {700, -1, "-1.000000", "-1.000000e+00"},
      {800, -1, "-1.000000", "-1.000000e+00"},
      {900, -1, "-1.000000", "-1.000000e+00"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.coor);
    EXPECT_EQ(w.ifmi, v(w.coor).ifmi);
    EXPECT_EQ(w.mi, printed("%f", v(w.coor).mi));
    EXPECT_EQ(w.mip, printed("%e", v(w.coor).mip(rs.snvs.mi_fit)));
  }
}

TEST_F(MiStage, NoBackgroundGivesNanLineAndNanPValues) {
  load_candidates(rs, "chr1\t0\t100\tg\t0\t+\nchr1\t0\t200\tg\t1\t+\n");
  set_counts(v(100), 6, 0, 4, 0);
  set_counts(v(200), 5, 0, 5, 0);
  reads(5, '+', 100, 'A', 200, 'A');
  reads(1, '+', 100, 'A', 200, 'G');
  reads(4, '-', 100, 'G', 200, 'G');
  const std::string err = run();
  const std::string why = "no pair of two known polymorphisms (flag 1 in column 5) got an MI value";
  EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n') + 1), std::regex("meanMI:-?nan\tsdMI:-?nan\n"))) << err;
  EXPECT_NE(std::string::npos, err.find("\n" + no_background(why))) << err;
  EXPECT_EQ("0.422810", printed("%f", v(100).mi));
  EXPECT_EQ("nan", printed("%e", v(100).mip(rs.snvs.mi_fit)));  // was 0: the strongest call of all
  EXPECT_EQ("nan", printed("%e", v(200).mip(rs.snvs.mi_fit)));
  EXPECT_EQ("none", rs.facts.background_state);
}

TEST(Background, BothSitesVary) {
  struct {
    joint_table joint;
    uint32_t min_alt;
    bool vary;
  } cases[] = {
      {{{'A', 'A', 5}, {'G', 'G', 5}}, 5, true},
      {{{'A', 'A', 5}, {'G', 'G', 5}}, 6, false},
      {{{'A', 'A', 6}, {'G', 'A', 4}}, 1, false},  // the second site shows A alone on these reads
      {{{'A', 'A', 6}, {'G', 'A', 4}}, 0, true},
      {{{'A', 'C', 3}, {'A', 'G', 2}, {'T', 'T', 2}, {'C', 'T', 2}}, 2, true},  // second bases: T 2 / G and T 2
      {{{'A', 'C', 3}, {'A', 'G', 2}, {'T', 'T', 2}, {'C', 'T', 2}}, 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.vary, both_sites_vary(c.joint.cells, c.min_alt)) << c.min_alt;
}

// --min-partner-alt: a pair is scored only when both sites show that many
// reads of a second base on the reads they share, in the credits and in the
// background alike.
TEST(MiStagePartners, OnlyPairsOfVaryingSitesAreScored) {
  struct {
    int32_t min_alt;
    int32_t ifmi300, ifmi400, ifmi500;
    uint32_t background;
  } cases[] = {
      {0, 1, 2, 1, 1},                         // every pair, as without the option
      {1, -1, 1, -1, 1},                       // 300 shows one base; so does 500 on the reads it shares with 100
      {4, -1, 1, -1, 1},  {5, -1, -1, -1, 1},  // 400 shows 4 reads of G beside 100
      {6, -1, -1, -1, 0},                      // the background pair shows 5: no background left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_alt);
    run_state rs;
    rs.settings.min_partner_alt = c.min_alt;
    load_candidates(rs,
                    "chr1\t0\t100\tg\t1\t+\nchr1\t0\t200\tg\t1\t+\n"  // the background pair
                    "chr1\t0\t300\tg\t0\t+\nchr1\t0\t400\tg\t0\t+\n"  // an invariant site; a varying one
                    "chr1\t0\t500\tg\t0\t+\n");                       // varying, but not beside 100
    auto at = [&](uint32_t coor) -> snv_t& { return variant_at(rs, "chr1", coor, '+'); };
    set_counts(at(100), 5, 0, 5, 0);
    set_counts(at(200), 5, 0, 5, 0);
    set_counts(at(300), 10, 0, 0, 0);
    set_counts(at(400), 6, 0, 4, 0);
    set_counts(at(500), 6, 0, 4, 0);
    const uint32_t chr = rs.chroms.find("chr1");
    int serial = 0;
    auto reads = [&](uint32_t n, uint32_t c1, char b1, uint32_t c2, char b2) {
      for (uint32_t k = 0; k < n; ++k) {
        const std::string name = "r" + std::to_string(serial++);
        rs.reads.record(name, '+', chr, {c1, b1});
        rs.reads.record(name, '+', chr, {c2, b2});
      }
    };
    reads(5, 100, 'A', 200, 'A');
    reads(5, 100, 'G', 200, 'G');
    reads(6, 400, 'A', 300, 'A');
    reads(4, 400, 'G', 300, 'A');
    reads(3, 100, 'A', 400, 'A');
    reads(2, 100, 'A', 400, 'G');
    reads(3, 100, 'G', 400, 'A');
    reads(2, 100, 'G', 400, 'G');
    reads(5, 100, 'A', 500, 'A');
    reads(5, 100, 'G', 500, 'A');
    testing::internal::CaptureStderr();
    CX_ss_count(rs);
    CX_MI_cal_m(rs);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.ifmi300, at(300).ifmi);
    EXPECT_EQ(c.ifmi400, at(400).ifmi);
    EXPECT_EQ(c.ifmi500, at(500).ifmi);
    EXPECT_EQ(c.background, rs.facts.background_pairs);
  }
}

TEST_F(MiStage, TwoStrandsOfOneSiteDoubleTheTotalsWhenUnstranded) {
  // Both variants of each site hold the site's 4 reads: 8 per site passes the
  // minimum; the joint table has 5 reads. Every variant is credited.
  load_candidates(rs, "chr1\t0\t100\tg\t0\t+\nchr1\t0\t100\tg\t0\t-\nchr1\t0\t200\tg\t0\t+\nchr1\t0\t200\tg\t0\t-\n");
  for (char s : {'+', '-'}) {
    set_counts(v(100, s), 2, 0, 2, 0);
    set_counts(v(200, s), 2, 0, 2, 0);
  }
  reads(3, '+', 100, 'A', 200, 'A');
  reads(2, '-', 100, 'G', 200, 'G');
  run();
  // pj 0.6 and 0.4 against 0.25 products: 0.6 ln 2.4 + 0.4 ln 1.6
  for (char s : {'+', '-'})
    for (uint32_t c : {100u, 200u}) {
      EXPECT_EQ(1, v(c, s).ifmi);
      EXPECT_EQ(printed("%f", 0.6 * std::log(2.4) + 0.4 * std::log(1.6)), printed("%f", v(c, s).mi));
    }
}

TEST_F(MiStage, OneSiteTwiceIsCreditedTwice) {
  load_candidates(rs, "chr1\t0\t100\tg\t1\t+\n");
  set_counts(v(100), 5, 0, 5, 0);
  reads(3, '+', 100, 'A', 100, 'A');  // both mates over the site
  reads(2, '-', 100, 'G', 100, 'G');
  EXPECT_EQ("meanMI:" + printed("%f", 0.6 * std::log(2.4) + 0.4 * std::log(1.6)) + "\tsdMI:0.000000\n" +
                no_background("only one pair of two known polymorphisms got an MI value, too few for a spread"),
            run());
  EXPECT_EQ(2, v(100).ifmi);
  EXPECT_EQ(printed("%f", 0.6 * std::log(2.4) + 0.4 * std::log(1.6)), printed("%f", v(100).mi));
}

TEST_F(MiStage, MissingSitesAreReportedByEachStepInTurn) {
  // A read created on chr2 whose second observation is a chr1 site: the pair
  // (chr2, 100, 500) has no second site. With no minimum the table is not
  // refused, so every step meets the missing site; its value is NaN.
  rs.MIN_NUM = 0;
  load_candidates(rs, "chr1\t0\t500\tg\t1\t+\nchr2\t0\t100\tg\t1\t+\n");
  snv_t& at100 = variant_at(rs, "chr2", 100, '+');
  set_counts(at100, 5, 0, 0, 0);
  const uint32_t chr2 = rs.chroms.find("chr2");
  rs.reads.record("r", '+', chr2, {100, 'A'});
  rs.reads.record("r", '+', chr2, {500, 'A'});
  const std::string err = run();
  EXPECT_TRUE(std::regex_match(err, std::regex("error:Can't find snv in ss!i\n"
                                               "error:Can't find the snv from ss!\n"
                                               "error:Can't fine the snv in snp check!"
                                               "error:Can't find the snv for mi assigning!\n"
                                               "meanMI:-?nan\tsdMI:-?nan\n"
                                               "corvex: no background: no pair .*\n")))
      << err;
  EXPECT_EQ(1, at100.ifmi);
  EXPECT_TRUE(std::isnan(at100.mi));
  EXPECT_EQ(-1, variant_at(rs, "chr1", 500, '+').ifmi);
}

class MiStageStranded : public MiStage, public ::testing::WithParamInterface<int32_t> {};

TEST_P(MiStageStranded, CreditsTheMappedStrand) {
  {
    const int32_t mode = GetParam();
    rs.STR = mode;
    load_candidates(rs,
                    "chr1\t0\t100\tg\t1\t+\nchr1\t0\t100\tg\t1\t-\n"
                    "chr1\t0\t200\tg\t1\t+\nchr1\t0\t200\tg\t1\t-\n"
                    "chr1\t0\t300\tg\t0\t#\n"                           // '#' only: never scored
                    "chr1\t0\t400\tg\t0\t+\nchr1\t0\t400\tg\t0\t#\n");  // marginals from '+', credit to '#'
    for (uint32_t c : {100u, 200u}) {
      set_counts(v(c, '+'), 5, 0, 0, 0);  // reads of variant strand '+': all A
      set_counts(v(c, '-'), 5, 0, 5, 0);
    }
    set_counts(v(300, '#'), 10, 0, 10, 0);
    set_counts(v(400, '+'), 5, 0, 5, 0);
    set_counts(v(400, '#'), 9, 9, 9, 9);
    const char sense = mode == 1 ? '+' : '-';  // fragment strand of variant strand '+'
    const char antisense = mode == 1 ? '-' : '+';
    reads(5, sense, 100, 'A', 200, 'A');      // against all-A marginals: MI 0
    reads(3, antisense, 100, 'A', 200, 'A');  // against A5 G5: 0.6 ln 2.4 + 0.4 ln 1.6
    reads(2, antisense, 100, 'G', 200, 'G');
    reads(5, sense, 300, 'A', 100, 'A');
    reads(5, sense, 400, 'A', 200, 'A');  // marginals of 400 '+' A5 G5, of 200 '+' A5: ln 2
    const std::string err = run();

    const double two = 0.6 * std::log(2.4) + 0.4 * std::log(1.6);
    // Background: 0 (sense strand) and `two` (antisense strand) of (100,200).
    EXPECT_EQ("meanMI:" + printed("%f", two / 2) + "\tsdMI:" + printed("%f", two / 2) + "\n" +
                  "corvex: weak background: only 2 MI values of pairs of two known polymorphisms (fewer than " +
                  std::to_string(weak_background_below) + "), so mip depends much on which polymorphisms are known; " +
                  remedy,
              err);
    EXPECT_EQ("weak", rs.facts.background_state);
    struct {
      uint32_t coor;
      char strand;
      int32_t ifmi;
      double mi;
    } want[] = {
        {100, '+', 1, 0.0},  // (100,300) is refused: 300 has no '+' or '-' counts
        {100, '-', 1, two},           {200, '+', 2, std::log(2.0) / 2},  // 0 and ln 2 from (200,400)
        {200, '-', 1, two},           {300, '#', -1, -1},
        {400, '+', -1, -1},  // its '#' variant takes the credit
        {400, '#', 1, std::log(2.0)},
    };
    for (const auto& w : want) {
      SCOPED_TRACE(std::to_string(w.coor) + w.strand);
      EXPECT_EQ(w.ifmi, v(w.coor, w.strand).ifmi);
      EXPECT_EQ(printed("%f", w.mi), printed("%f", v(w.coor, w.strand).mi));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MiStageStranded, ::testing::Values(1, 2));

// The MI stage on several threads: the same seeded table of more pairs than
// two blocks, on six chromosomes taken in turn (runs of many parts; the same
// coordinates on each, with other counts), with sites that are not
// candidates, both strands, tables of one read and of more, known
// polymorphisms among the sites. Every variant's sums and the background
// agree with those of a plain walk over the table to the bit, and the
// messages with those of one thread.
// The MI stage as one plain walk over the table before it: each table's
// marginals by CX_base_sum, its value by mi_of, its credits by CX_mi_sum, in
// table order; the sums as the threads test prints them.
std::string walked_sums(run_state& rs) {
  float total = 0;
  uint32_t count = 0;
  mi_background background;
  std::vector<pair_counts_t> tables;
  for (uint32_t i = 0; i < rs.sss.size(); ++i) {
    const pair_t p = rs.sss[i];
    tables.clear();
    rs.sss.counts(i, tables);
    site_t* s1 = rs.snvs.lookup(p.chr, p.coor1);
    site_t* s2 = rs.snvs.lookup(p.chr, p.coor2);
    auto take = [&](char strand, const uint32_t joint[16], char marginal_strand) {
      uint32_t m1[4] = {}, m2[4] = {};
      if (s1) CX_base_sum(s1, m1, marginal_strand);
      if (s2) CX_base_sum(s2, m2, marginal_strand);
      const std::optional<float> mi = mi_of(joint, m1, m2, rs.MIN_NUM);
      if (!mi) return;
      if (s1 && s2 && CX_check_snp_pair(s1, s2)) {
        total += *mi;
        ++count;
        CX_mi_dis_add(background, *mi);
      }
      if (s1) CX_mi_sum(s1, strand, *mi, rs.STR);
      if (s2) CX_mi_sum(s2, strand, *mi, rs.STR);
    };
    if (rs.STR == 0) {
      uint32_t joint[16] = {};
      for (const pair_counts_t& t : tables)
        for (int c = 0; c < 16; ++c) joint[c] += t.joint[c];
      take('#', joint, '#');
    } else {
      for (const pair_counts_t& t : tables) take(t.strand, t.joint, variant_strand(rs.STR, t.strand));
    }
  }
  const float mean = total / static_cast<float>(count);
  const float sd = CX_mi_dis_sd(background, mean);
  const background_state state = background_state_of(count, sd);
  CX_mi_norm_test(rs, mean, sd, state != background_state::none);
  std::string sums = format("%a %a %u %s\n", double{mean}, double{sd}, count, background_state_name(state));
  for (const site_t& site : rs.snvs)
    for (const snv_t& v : site.variants) sums += format("%a %d %a\n", double{v.mi}, v.ifmi, v.mip(rs.snvs.mi_fit));
  return sums;
}

TEST(MiStageThreads, EveryThreadCountGivesTheSameSums) {
  const auto fill = [](run_state& rs, int32_t mode) {
    rs.STR = mode;
    rs.MIN_NUM = 1;
    std::string list;
    for (int c = 1; c <= 6; ++c)
      for (int k = 1; k <= 700; ++k)
        if (k % 97 != 0)  // every 97th site is not a candidate, nor are those past 700
          for (const char* strand : {"+", "-"})
            list += "chr" + std::to_string(c) + "\t0\t" + std::to_string(k * 10) + "\tg\t" +
                    std::to_string(k % 5 == 1 ? 1 : 0) + "\t" + strand + "\n";
    load_candidates(rs, list);
    std::mt19937 mt(7);
    auto rng = [&] { return static_cast<uint32_t>(mt()); };
    for (site_t& site : rs.snvs)
      for (snv_t& v : site.variants) set_counts(v, rng() % 20, rng() % 3, rng() % 20, rng() % 3);
    uint32_t chr[6];
    for (int c = 0; c < 6; ++c) chr[c] = rs.chroms.find("chr" + std::to_string(c + 1));
    rs.sss.set_parts(6, 3);
    for (uint32_t k1 = 1; k1 <= 720; ++k1)
      for (uint32_t k2 = k1; k2 <= 720; ++k2)
        for (const uint32_t c : chr) {
          bool added;
          const uint32_t i = rs.sss.find_or_add(c, k1 * 10, k2 * 10, &added);
          for (uint32_t n = 1 + rng() % 3 / 2; n > 0; --n)
            rs.sss.count(i, "+-"[rng() % 2], "ACGTN"[rng() % 5], "ACGTA"[rng() % 5]);
        }
  };
  for (const int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    std::string first_err;
    run_state walked;
    fill(walked, mode);
    const std::string want = walked_sums(walked);
    for (const int threads : {0, 1, 3, 8}) {
      SCOPED_TRACE(threads);
      run_state rs;
      fill(rs, mode);
      rs.settings.threads = threads;
      EXPECT_GT(rs.sss.size(), 2 * size_t{mi_block_pairs});
      testing::internal::CaptureStderr();
      CX_MI_cal_m(rs);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(rs.sss.empty());
      std::string sums = format("%a %a %u %s\n", double{rs.facts.background_mean}, double{rs.facts.background_sd},
                                rs.facts.background_pairs, rs.facts.background_state.c_str());
      for (const site_t& site : rs.snvs)
        for (const snv_t& v : site.variants) sums += format("%a %d %a\n", double{v.mi}, v.ifmi, v.mip(rs.snvs.mi_fit));
      if (threads == 0) first_err = err;
      EXPECT_TRUE(sums == want);  // (megabytes: not printed)
      EXPECT_TRUE(err == first_err);
    }
    EXPECT_NE(std::string::npos, first_err.find("error:Can't find the snv from ss!"));
  }
}

}  // namespace
}  // namespace corvex
