// Reads whose alignments lie on two chromosomes: a supplementary alignment,
// or a mate, on another chromosome than the read's first record. Each
// chromosome's observations pair among themselves only, on their own
// chromosome; both evidence paths, with and without --skip-supplementary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

using test::jsam_line;
using test::run_corvex;
using test::run_result;
using test::split;
using test::temp_dir;
using test::ungapped_record;
using test::write_file;

// Candidates at 9 and 11 of both chromosomes of the small reference. q1 shows
// A, G on chr1 and has a supplementary alignment (T, T) on chr2; q2 shows C, T
// on chr1 only; q3 shows A, G on chr1 with its mate (T, T) on chr2.
//
// Worked by hand: chr1 (9, 11) gets A-G from q1 and q3 and C-T from q2, so its
// MI is 2/3 ln(3/2) + 1/3 ln 3 = 0.636514; chr2 (9, 11) gets T-T from q1's
// supplementary alignment and from q3's mate, MI 0. Keyed by the first
// record's chromosome, the chr2 bases would instead be paired as chr1 (9, 9),
// (9, 11) and (11, 11).
class CrossChromosomeReads : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "ref.fa", test::small_ref_fa);
    write_file(dir / "ref.fa.fai", "chr1\t30\t6\t30\t31\nchr2\t20\t43\t20\t21\n");
    write_file(dir / "sites.bed",
               "chr1\t8\t9\tg1\t1\t+\nchr1\t10\t11\tg1\t1\t+\nchr2\t8\t9\tg2\t0\t+\nchr2\t10\t11\tg2\t0\t+\n");
    const std::string chr1_ag = "ACGTAGGTACG", chr1_ct = "ACGTCGTTACG", chr2_tt = "TTTTTTTTTTT";
    write_file(dir / "reads.sam",
               std::string("@HD\tVN:1.6\tSO:coordinate\n") + test::small_ref_sq + ungapped_record("q1", 5, chr1_ag) +
                   ungapped_record("q2", 5, chr1_ct) + ungapped_record("q3", 5, chr1_ag, "chr1", 67) +
                   ungapped_record("q1", 5, chr2_tt, "chr2", 2048) + ungapped_record("q3", 5, chr2_tt, "chr2", 131));
    write_file(dir / "reads.jsam", jsam_line("q1/1", "0", "chr1", chr1_ag, "5:15", 20, "0") +
                                       jsam_line("q2/1", "0", "chr1", chr1_ct, "5:15", 20, "0") +
                                       jsam_line("q3/1", "0", "chr1", chr1_ag, "5:15", 20, "67") +
                                       jsam_line("q1/1", "0", "chr2", chr2_tt, "5:15", 20, "2048") +
                                       jsam_line("q3/2", "0", "chr2", chr2_tt, "5:15", 20, "131"));
  }

  struct outcome {
    run_result run;
    std::string pairs;  // the pair dump
    std::string stats;  // the --stats file
  };
  outcome run(const std::vector<std::string>& evidence, bool skip_supplementary) {
    std::vector<std::string> args = {
        "-p", "0", "-m", "1", "-f", dir / "ref.fa", "-l", dir / "sites.bed", "--stats", dir / "stats.json"};
    if (skip_supplementary) args.emplace_back("--skip-supplementary");
    args.insert(args.end(), evidence.begin(), evidence.end());
    setenv("CORVEX_PAIR_DUMP", (dir / "pairs.tsv").c_str(), 1);
    outcome o{run_corvex(args), "", ""};
    unsetenv("CORVEX_PAIR_DUMP");
    o.pairs = test::read_file(dir / "pairs.tsv");
    o.stats = test::read_file(dir / "stats.json");
    return o;
  }
  // The chr, coor, ifmi and mi columns of every row.
  static std::vector<std::string> mi_columns(const std::string& table) {
    std::vector<std::string> out;
    for (const std::string& row : split(table, '\n')) {
      const std::vector<std::string> f = split(row, '\t');
      if (f.size() > 13 && f[0] != "chr") out.push_back(f[0] + ":" + f[1] + " " + f[12] + " " + f[13]);
    }
    return out;
  }

  temp_dir dir;
  const std::vector<std::vector<std::string>> paths = {
      {dir / "reads.sam"}, {"-j", dir / "reads.jsam"}, {"-@", "2", "-j", dir / "reads.jsam"}};
};

// chr, coor1, coor2, ifsnp1, ifsnp2, strand, then the 16 cells AA AC .. TT.
constexpr char chr1_pair[] = "chr1\t9\t11\t1\t1\t+\t0\t0\t2\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\n";

TEST_F(CrossChromosomeReads, PairOnlyWithinEachChromosomeOnBothPaths) {
  for (const auto& evidence : paths) {
    SCOPED_TRACE(evidence.back() + (evidence.size() > 2 ? " -@ 2" : ""));
    const outcome o = run(evidence, false);
    ASSERT_EQ(0, o.run.status) << o.run.err;
    EXPECT_EQ(std::string(chr1_pair) + "chr2\t9\t11\t0\t0\t+\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t2\n",
              o.pairs);
    EXPECT_EQ(std::string::npos, o.run.err.find("Can't fin")) << o.run.err;
    EXPECT_EQ((std::vector<std::string>{"chr1:9 1 0.636514", "chr1:11 1 0.636514", "chr2:9 1 0.000000",
                                        "chr2:11 1 0.000000"}),
              mi_columns(o.run.out));
    EXPECT_NE(std::string::npos, o.stats.find("\"supplementary_accepted\": 1, \"cross_chromosome_reads\": 2,"))
        << o.stats;
    EXPECT_NE(std::string::npos, o.stats.find("\"supplementary\": 0")) << o.stats;
  }
}

TEST_F(CrossChromosomeReads, SkipSupplementaryLeavesTheMateOnItsChromosome) {
  for (const auto& evidence : paths) {
    SCOPED_TRACE(evidence.back() + (evidence.size() > 2 ? " -@ 2" : ""));
    const outcome o = run(evidence, true);
    ASSERT_EQ(0, o.run.status) << o.run.err;
    EXPECT_EQ(std::string(chr1_pair) + "chr2\t9\t11\t0\t0\t+\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\n",
              o.pairs);
    EXPECT_NE(std::string::npos, o.stats.find("\"accepted\": 4, \"supplementary_accepted\": 0, "
                                              "\"cross_chromosome_reads\": 1,"))
        << o.stats;
    EXPECT_NE(std::string::npos, o.stats.find("\"supplementary\": 1")) << o.stats;
    // chr2 keeps q3's mate alone: one T at each site.
    const std::vector<std::string> rows = split(o.run.out, '\n');
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ("1", split(rows[3], '\t').back());
    EXPECT_EQ("1", split(rows[4], '\t').back());
  }
}

// A field 7 that is no decimal number marks nothing: such a line is no
// supplementary alignment, also under --skip-supplementary.
TEST_F(CrossChromosomeReads, JsamFieldSevenCountsOnlyAsADecimalFlag) {
  for (const std::string field7 : {"*", "0x800", "2048x", "-2048"}) {
    SCOPED_TRACE(field7);
    write_file(dir / "reads.jsam", jsam_line("q1/1", "0", "chr2", "TTTTTTTTTTT", "5:15", 20, field7));
    const outcome o = run({"-j", dir / "reads.jsam"}, true);
    ASSERT_EQ(0, o.run.status) << o.run.err;
    EXPECT_NE(std::string::npos, o.stats.find("\"accepted\": 1, \"supplementary_accepted\": 0,")) << o.stats;
    EXPECT_NE(std::string::npos, o.stats.find("\"supplementary\": 0")) << o.stats;
  }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// The bundled example with a supplementary copy of every 20th primary record
// on the next chromosome of the header (its position folded into that
// chromosome's length). --skip-supplementary must give back the example's own
// table and pairs; without it, no pair may name a site that no read covers.
TEST(OracleCrossChromosomeSample, SkippingTheSupplementaryCopiesGivesBackTheSample) {
  if (!test::have_programs({"samtools"})) GTEST_SKIP() << "needs samtools";
  temp_dir dir;
  const std::string bam = test::demo_dir + "/sample.bam";
  const run_result made =
      test::run_shell("samtools view -h " + bam +
                      " | awk -F'\\t' -v OFS='\\t' '"
                      "/^@SQ/ { split($2, n, \":\"); split($3, l, \":\"); name[k] = n[2]; len[k++] = l[2] } { print } "
                      "!/^@/ && $3 != \"*\" && int($2 / 256) % 2 == 0 && int($2 / 2048) % 2 == 0 && ++seen % 20 == 0 {"
                      " for (i = 0; i < k; ++i) if (name[i] == $3) break;"
                      " j = (i + 1) % k; $2 += 2048; $3 = name[j]; $4 = $4 % (len[j] - 300) + 1; print }'"
                      " | samtools sort -o " +
                      (dir / "chimeric.bam") + " - 2>&1");
  ASSERT_EQ(0, made.status) << made.out << made.err;
  const std::string common = " -l " + test::demo_dir + "/candidates.txt -f " + test::demo_dir + "/ref.fa -s 2 ";
  auto table = [&](const std::string& name, const std::string& options, const std::string& input) {
    run_result r = test::run_shell("CORVEX_PAIR_DUMP=" + (dir / (name + ".pairs")) + " " + CORVEX_BIN + common +
                                   options + " --stats " + (dir / (name + ".json")) + " " + input);
    EXPECT_EQ(0, r.status) << r.err;
    return r;
  };
  const run_result original = table("original", "", bam);
  const run_result skipped = table("skipped", "--skip-supplementary", dir / "chimeric.bam");
  EXPECT_EQ(original.out, skipped.out);
  EXPECT_EQ(test::read_file(dir / "original.pairs"), test::read_file(dir / "skipped.pairs"));
  const run_result kept = table("kept", "", dir / "chimeric.bam");
  EXPECT_EQ(std::string::npos, kept.err.find("Can't fin")) << kept.err;
  EXPECT_EQ(std::string::npos, test::read_file(dir / "kept.json").find("\"cross_chromosome_reads\": 0,"));
  EXPECT_EQ(std::string::npos, test::read_file(dir / "skipped.json").find("\"supplementary\": 0,"));
}

}  // namespace
}  // namespace corvex
