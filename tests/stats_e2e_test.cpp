#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::run_shell;
using test::temp_dir;

// One run on a simulated sample, checked by tests/stats_check.py: it rebuilds
// the pairs from the alignments through pysam's pile-up and recomputes MI,
// background, p-values and allelic ratios from them and the table's counts,
// and checks the run's facts (--stats) against the same recomputation.
void check_run(const std::string& bam, const std::string& options) {
  if (!std::filesystem::exists(demo_dir + "/" + bam)) GTEST_SKIP() << "no demo sample in examples/demo";
  temp_dir dir;
  const std::string table = dir / "table.tsv", pairs = dir / "pairs.tsv", err = dir / "stderr",
                    facts = dir / "facts.json";
  const auto run = run_shell("CORVEX_PAIR_DUMP=" + pairs + " " + CORVEX_BIN + " -f " + demo_dir + "/ref.fa -l " +
                             demo_dir + "/candidates.txt " + options + " -o " + table + " --stats " + facts + " " +
                             demo_dir + "/" + bam + " 2>" + err);
  ASSERT_EQ(0, run.status) << test::read_file(err);
  const auto check = run_shell("/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) +
                               "/tests/stats_check.py --candidates " + demo_dir + "/candidates.txt --fasta " +
                               demo_dir + "/ref.fa --bam " + demo_dir + "/" + bam + " --table " + table + " --pairs " +
                               pairs + " --stderr " + err + " --facts " + facts + " " + options + " 2>&1");
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("ok: ")) << check.out;
}

TEST(OracleStatisticsEndToEnd, StrandedPairedSample) { check_run("sample.bam", "-s 2"); }
TEST(OracleStatisticsEndToEnd, PairedSampleUnstrandedWithHigherMinimum) { check_run("sample.bam", "-s 0 -m 12"); }
TEST(OracleStatisticsEndToEnd, SingleEndSample) { check_run("sample_se.bam", "-p 0 -s 0"); }
TEST(OracleStatisticsEndToEnd, WrongStrandModeLeavesNoBackground) { check_run("sample.bam", "-s 1 -m 3"); }

}  // namespace
}  // namespace corvex
