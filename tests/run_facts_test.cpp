// The run's facts (--stats): read counts against samtools on the same file,
// the background's null, the jsam path's own reasons, and the JSON text.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "fixtures.hpp"
#include "run_facts.hpp"
#include "stats_mutual_info.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::read_file;
using test::run_corvex;
using test::run_shell;
using test::samtools_count;
using test::temp_dir;
using test::write_file;

// The value of "key" in the facts: the first "key": VALUE, up to ',' or '}'.
std::string fact(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([^,}]*)"))) return "(missing " + key + ")";
  return m[1];
}

// Every record falls under exactly one reason, as samtools counts them with
// the same flags in the same order; "outside" means no overlap with the
// candidate regions (the list read as BED).
TEST(OracleRunFacts, ReadCountsAgreeWithSamtools) {
  if (!std::filesystem::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  for (const char* bam_name : {"sample.bam", "sample_se.bam"}) {
    SCOPED_TRACE(bam_name);
    const std::string bam = demo_dir + "/" + bam_name, list = demo_dir + "/candidates.txt";
    temp_dir dir;
    const auto with =
        run_corvex({"-f", demo_dir + "/ref.fa", "-l", list, "-o", dir / "t.tsv", "--stats", dir / "f.json", bam});
    ASSERT_EQ(0, with.status) << with.err;
    const std::string json = read_file(dir / "f.json");
    const std::string bed = " -L " + list + " " + bam;
    const uint64_t kept = samtools_count("-F 0x704 " + bam), kept_in = samtools_count("-F 0x704" + bed);
    const uint64_t improper = samtools_count("-F 0x706 -f 0x1" + bed);
    EXPECT_EQ(std::to_string(samtools_count("-f 0x4 " + bam)), fact(json, "unmapped"));
    EXPECT_EQ(std::to_string(samtools_count("-F 0x4 -f 0x100 " + bam)), fact(json, "secondary"));
    EXPECT_EQ(std::to_string(samtools_count("-F 0x104 -f 0x200 " + bam)), fact(json, "qcfail"));
    EXPECT_EQ(std::to_string(samtools_count("-F 0x304 -f 0x400 " + bam)), fact(json, "duplicate"));
    EXPECT_EQ(std::to_string(kept - kept_in), fact(json, "outside_candidates"));
    EXPECT_EQ(std::to_string(improper), fact(json, "improper_pair"));
    EXPECT_EQ(std::to_string(kept_in - improper), fact(json, "accepted"));
    EXPECT_EQ("[\"" + bam + "\"]", fact(json, "alignments"));
    EXPECT_EQ("\"" + list + "\"", fact(json, "candidates"));

    // Asking for the facts changes nothing in the table.
    const auto without = run_corvex({"-f", demo_dir + "/ref.fa", "-l", list, bam});
    ASSERT_EQ(0, without.status);
    EXPECT_EQ(without.out, read_file(dir / "t.tsv"));
  }
}

// Without a pair of two known polymorphisms the background line shows nan:
// the facts say null and "none", one line says why and what to do, and no row
// gets a p-value (it was 0, the strongest call, in every row). Rows and
// variants with MI are those of the table.
TEST(RunFacts, BackgroundWithoutKnownPairsIsNull) {
  if (!std::filesystem::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  temp_dir dir;
  // The demo list with every flag cleared.
  ASSERT_EQ(
      0,
      run_shell("awk 'BEGIN{OFS=\"\\t\"}{$5=0; print}' " + demo_dir + "/candidates.txt > " + (dir / "c.txt")).status);
  const auto r = run_corvex({"-f", demo_dir + "/ref.fa", "-l", dir / "c.txt", "-s", "2", "--stats", dir / "f.json",
                             demo_dir + "/sample.bam"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("meanMI:-nan\tsdMI:-nan\ncorvex: no background: no pair of two known "
                                          "polymorphisms (flag 1 in column 5) got an MI value, so mip cannot be "
                                          "computed and is nan in every row with an MI value; give the candidate "
                                          "list a known set (corvex-candidates -k), mark known polymorphisms with 1 "
                                          "in column 5, or check -s\n"))
      << r.err;
  const std::string json = read_file(dir / "f.json");
  EXPECT_NE(std::string::npos, json.find("\"background\": {\"mean\": null, \"sd\": null, \"pairs\": 0, \"state\": "
                                         "\"none\", \"weak_below\": " +
                                         std::to_string(weak_background_below) + "}"))
      << json;
  size_t rows = 0, with_mi = 0;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    ++rows;
    const std::vector<std::string> f = test::split(line, '\t');
    with_mi += std::stoi(f.at(12)) > 0;
    EXPECT_EQ(std::stoi(f.at(12)) > 0 ? "nan" : "-1.000000e+00", f.at(14)) << line;
  }
  EXPECT_GT(with_mi, 0u);
  EXPECT_EQ(std::to_string(rows), fact(json, "rows"));
  EXPECT_EQ(std::to_string(with_mi), fact(json, "sites_with_mi"));
  EXPECT_EQ("\"" + demo_dir + "/ref.fa\"", fact(json, "reference"));
}

// The jsam path counts lines: decoded, or skipped for its own reasons.
TEST(RunFacts, JsamPathCountsLines) {
  temp_dir dir;
  write_file(dir / "list", "chr1\t9\t10\tg\t0\t+\n");
  const std::string good = test::jsam_line("r1/1", "0", "chr1", "A", "10:10", 12);
  write_file(dir / "a.jsam", good + good + "too\tfew\tfields\n" + test::jsam_line("r/", "0", "chr1", "A", "10:10", 12));
  write_file(dir / "b.jsam", good);
  const auto r = run_corvex(
      {"-l", dir / "list", "-j", (dir / "a.jsam") + "," + (dir / "b.jsam"), "-m", "3", "--stats", dir / "f.json"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string json = read_file(dir / "f.json");
  EXPECT_EQ("3", fact(json, "accepted"));
  EXPECT_EQ("1", fact(json, "fewer_than_12_fields"));
  EXPECT_EQ("1", fact(json, "short_read_name"));
  EXPECT_NE(std::string::npos, json.find("\"jsam\": [\"" + (dir / "a.jsam") + "\", \"" + (dir / "b.jsam") + "\"]"));
  EXPECT_NE(std::string::npos, json.find("\"alignments\": []"));
  EXPECT_EQ("null", fact(json, "reference"));
  EXPECT_NE(std::string::npos,
            json.find("\"settings\": {\"min_reads\": 3, \"paired\": 1, \"strand\": 0, \"threads\": 0, "
                      "\"min_partner_alt\": 0}"));
  EXPECT_NE(std::string::npos, json.find("\"command\": [\"" CORVEX_BIN "\", \"-l\", "));
}

// The facts never go to standard output or over the table, and a bad path
// fails before any evidence is read, leaving nothing behind.
TEST(RunFacts, NeedsAFileOfItsOwnAndFailsEarly) {
  temp_dir dir;
  write_file(dir / "list", "chr1\t9\t10\tg\t0\t+\n");
  write_file(dir / "empty.jsam", "");
  struct {
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {{"--stats", "-"}, "corvex: --stats needs a file of its own; standard output and -o hold the table\n"},
      {{"-o", dir / "t.tsv", "--stats", dir / "t.tsv"},
       "corvex: --stats needs a file of its own; standard output and -o hold the table\n"},
      {{"-o", dir / "t.tsv", "--stats", dir / "no/such/folder.json"}, "Can't open "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-l", dir / "list", "-j", dir / "missing.jsam"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_corvex(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind(c.message, 0)) << r.err;  // before the jsam input is tried
    EXPECT_FALSE(std::filesystem::exists(dir / "t.tsv"));
  }
  // A run that fails later leaves no facts file either.
  const auto late = run_corvex({"-l", dir / "list", "-j", dir / "missing.jsam", "--stats", dir / "f.json"});
  EXPECT_EQ(1, late.status);
  EXPECT_FALSE(std::filesystem::exists(dir / "f.json"));
}

TEST(RunFacts, JsonStrings) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain/path.bam", "\"plain/path.bam\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n\x01\x7f", "\"tab\\u0009nl\\u000a\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff|\xc3|\xe2\x82|\xc0\xaf|\xed\xa0\x80",
       "\"bad\\ufffd|\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, json_string(c.in)) << c.in;
}

}  // namespace
}  // namespace corvex
