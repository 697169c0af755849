// Independent check of the pile-up path: on a realistic coordinate-sorted
// sample, the per-site A/C/G/T counts (STR 0) must equal those read from
// samtools' own pile-up of the same files with the same settings (no BAQ, no
// quality thresholds, depth 250 per file, the same filter flags, improper pairs
// skipped), summed over the files.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "fixtures.hpp"
#include "result_rows.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::result_rows;
using test::run_corvex;
using test::run_shell;
using test::temp_dir;

using counts = std::array<uint32_t, 4>;

// A/C/G/T of one pile-up bases column: '.' and ',' are the reference base; a
// base followed by an insertion or deletion ("+2AC", "-1N"), deletions ('*',
// '#'), reference skips ('<', '>') and N are not counted; '^' and its mapping
// quality and '$' only mark read starts and ends.
counts count_column(const std::string& bases, char ref) {
  std::vector<char> tokens;
  for (size_t i = 0; i < bases.size();) {
    const char c = bases[i];
    if (c == '^') {
      i += 2;
    } else if (c == '$') {
      ++i;
    } else if (c == '+' || c == '-') {
      size_t j = i + 1, n = 0;
      while (j < bases.size() && std::isdigit(static_cast<unsigned char>(bases[j])))
        n = n * 10 + static_cast<size_t>(bases[j++] - '0');
      i = j + n;
      if (!tokens.empty()) tokens.pop_back();  // the base before the indel
    } else {
      tokens.push_back(c == '.' || c == ',' ? ref : c);
      ++i;
    }
  }
  counts out{};
  for (char t : tokens) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(t)));
    static const char acgt[] = "ACGT";
    if (const char* p = std::strchr(acgt, u); p && u) ++out[static_cast<size_t>(p - acgt)];
  }
  return out;
}

TEST(CountColumn, ReadsThePileupNotation) {
  EXPECT_EQ((counts{1, 0, 1, 1}), count_column("^!.,+2AC$a-1N*t<>Nn#g$", 'a'));
  EXPECT_EQ((counts{0, 0, 0, 0}), count_column(".,", 'N'));
  EXPECT_EQ((counts{0, 0, 1, 0}), count_column("*+1AC-12ACGTACGTACGTG", 'G'));
}

// "chr:coor" -> counts summed over every file's columns of samtools mpileup.
// filters holds samtools' own options for the thresholds ("-Q 0 -q 0 -d 250"
// when corvex runs with its defaults).
std::map<std::string, counts> samtools_counts(const std::string& dir, const std::string& ref, const std::string& list,
                                              const std::vector<std::string>& files,
                                              const std::string& filters = "-Q 0 -q 0 -d 250") {
  std::string cmd =
      "cd " + dir + " && samtools mpileup -B " + filters + " --ff UNMAP,SECONDARY,QCFAIL,DUP -l " + list + " -f " + ref;
  for (const auto& f : files) cmd += " " + f;
  auto r = run_shell(cmd + " 2>/dev/null");
  EXPECT_EQ(0, r.status) << cmd;
  std::map<std::string, counts> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> c = test::split(line, '\t');
    EXPECT_EQ(3 + 3 * files.size(), c.size()) << line;
    if (c.size() != 3 + 3 * files.size()) continue;
    counts sum{};
    for (size_t k = 0; k < files.size(); ++k) {
      const counts one = count_column(c[4 + 3 * k], c[2][0]);
      for (size_t b = 0; b < 4; ++b) sum[b] += one[b];
    }
    out[c[0] + ":" + c[1]] = sum;
  }
  return out;
}

// Runs corvex and compares every row; returns the table.
std::string expect_same_counts(const std::string& dir, const std::string& ref, const std::string& list,
                               const std::vector<std::string>& files, const std::vector<std::string>& extra = {},
                               const std::string& samtools_filters = "-Q 0 -q 0 -d 250") {
  const auto want = samtools_counts(dir, ref, list, files, samtools_filters);
  std::vector<std::string> args = {"-l", dir + "/" + list, "-f", dir + "/" + ref};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& f : files) args.push_back(dir + "/" + f);
  auto r = run_corvex(args);
  EXPECT_EQ(0, r.status) << r.err;
  const auto rows = result_rows(r.out);
  EXPECT_FALSE(rows.empty());
  size_t counted = 0, differ = 0;
  for (const auto& [key, row] : rows) {
    const std::string site = row.col("chr") + ":" + row.col("coor");
    auto it = want.find(site);
    const counts w = it == want.end() ? counts{} : it->second;
    std::ostringstream ws;
    ws << w[0] << " " << w[1] << " " << w[2] << " " << w[3];
    if (ws.str() != row.acgt() && ++differ <= 5)
      ADD_FAILURE() << key << ": corvex " << row.acgt() << ", samtools " << ws.str();
    if (w[0] + w[1] + w[2] + w[3] > 0) ++counted;
  }
  EXPECT_EQ(0u, differ);
  EXPECT_GT(counted, rows.size() / 2) << "too few sites with reads to compare";
  return r.out;
}

bool have_tools() { return test::have_programs({"samtools"}) && test::have_pysam(); }

TEST(OracleCrossCheck, CountsEqualSamtoolsPileup) {
  if (!have_tools()) GTEST_SKIP() << "needs samtools and /usr/bin/python3 with pysam";
  temp_dir d;
  ASSERT_EQ(0, run_shell("/usr/bin/python3 " + std::string(CORVEX_TEST_DATA) + "/make_sample.py " + d.path()).status);
  const std::string one = expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.bam"});
  // Two files: their columns summed.
  expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"part1.bam", "part2.bam"});
  // Decoding threads change nothing.
  EXPECT_EQ(one, expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.bam"}, {"-@", "3"}));
  ASSERT_EQ(0, run_shell("cd " + d.path() + " && samtools view -h -o sample.sam sample.bam").status);
  EXPECT_EQ(one, expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.sam"}, {"-@", "2"}));
  // CRAM decoded against the reference.
  ASSERT_EQ(0, run_shell("cd " + d.path() + " && samtools view -C -T ref.fa -o sample.cram sample.bam").status);
  EXPECT_EQ(one, expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.cram"}));
  EXPECT_EQ(one, expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.cram"}, {"--threads", "2"}));
}

// The demo sample of the repository, when it is there.
TEST(OracleCrossCheck, DemoSampleCountsEqualSamtoolsPileup) {
  if (!std::filesystem::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  if (!have_tools()) GTEST_SKIP() << "needs samtools";
  temp_dir d;  // samtools may want to write an index next to the reference
  ASSERT_EQ(0, run_shell("cp " + demo_dir + "/ref.fa " + demo_dir + "/candidates.txt " + demo_dir + "/sample.bam " +
                         d.path() + " && (cp " + demo_dir + "/ref.fa.fai " + d.path() + " 2>/dev/null; true)")
                   .status);
  expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.bam"});
}

// The filters of their own options against samtools' thresholds of the same
// meaning, on the demo sample (pseudogene reads of low mapping quality, binned
// base qualities, overlapping mates, depths above 100).
TEST(OracleCrossCheck, FiltersEqualSamtoolsThresholds) {
  if (!std::filesystem::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  if (!have_tools()) GTEST_SKIP() << "needs samtools";
  temp_dir d;
  ASSERT_EQ(0, run_shell("cp " + demo_dir + "/ref.fa " + demo_dir + "/candidates.txt " + demo_dir + "/sample.bam " +
                         demo_dir + "/sample.bam.bai " + d.path() + " && (cp " + demo_dir + "/ref.fa.fai " + d.path() +
                         " 2>/dev/null; true)")
                   .status);
  const std::string plain = expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.bam"});
  struct {
    std::vector<std::string> corvex;
    std::string samtools;
    bool changes;  // the table differs from the unfiltered one
  } cases[] = {
      {{"--min-mapping-quality", "1"}, "-Q 0 -q 1 -d 250", true},
      {{"--min-mapping-quality", "60"}, "-Q 0 -q 60 -d 250", true},
      {{"--min-base-quality", "13"}, "-Q 13 -q 0 -d 250", true},
      {{"--min-base-quality", "30"}, "-Q 30 -q 0 -d 250", true},
      {{"--max-depth-per-file", "20"}, "-Q 0 -q 0 -d 20", true},
      {{"--max-depth-per-file", "0"}, "-Q 0 -q 0 -d 0", false},  // no limit; the demo stays below 250
      {{"--min-mapping-quality", "1", "--min-base-quality", "20", "--max-depth-per-file", "60"},
       "-Q 20 -q 1 -d 60",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samtools);
    const std::string filtered =
        expect_same_counts(d.path(), "ref.fa", "candidates.txt", {"sample.bam"}, c.corvex, c.samtools);
    EXPECT_EQ(c.changes, plain != filtered);
  }
}

}  // namespace
}  // namespace corvex
