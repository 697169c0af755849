#include <gtest/gtest.h>
#include <zlib.h>

#include "candidates.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::temp_dir;
using test::write_file;

// One line per site: chr:coor ifsnp strands... (gene of each variant)
std::string describe(const run_state& rs) {
  std::string s;
  for (const site_t& site : rs.snvs) {
    s += rs.chroms.name(site.chr) + ":" + std::to_string(site.coor) + " " + std::to_string(site.ifsnp);
    for (const snv_t& v : site.variants) s += std::string(" ") + v.strand + rs.genes[v.gene].name;
    s += "\n";
  }
  return s;
}

struct loaded {
  run_state rs;
  region_index_t regions;
  std::string path;  // where the list was (removed since)
};

std::unique_ptr<loaded> load_text(const std::string& text) {
  temp_dir dir;
  write_file(dir / "list", text);
  auto l = std::make_unique<loaded>();
  l->path = dir / "list";
  l->regions = bed_read(l->rs, dir / "list");
  return l;
}

TEST(CandidateList, ReadsForms) {
  struct {
    const char* text;
    const char* sites;
  } cases[] = {
      {"", ""},
      {"chr1\t99\t100\tG1\t1\t+\n", "chr1:100 1 +G1\n"},
      // one-number form; missing columns take the defaults before any line had them
      {"chr1 100\n", "chr1:100 0 #Inte\n"},
      // a word in column 3 makes column 2 the position
      {"chr1 100 word G 1 +\n", "chr1:100 0 #Inte\n"},
      // columns carried over from the last line that had them
      {"c 0 5 G 1 -\nc 9 10\n", "c:5 1 -G\nc:10 1 -G\n"},
      // comments, blank and white-space lines, track and browser lines, anywhere
      {"#h\n\n  \t\ntrack name=x\nc 1 2 G 0 +\nbrowser position c:1-2\n  # indented\nc 2 3 G 0 +\n",
       "c:2 0 +G\nc:3 0 +G\n"},
      // a "track" line whose columns read as numbers is data
      {"track 5 6 G 0 +\n", "track:6 0 +G\n"},
      // CRLF endings and a missing final newline
      {"c\t1\t2\tG\t1\t+\r\nc\t2\t3\tG\t0\t-", "c:2 1 +G\nc:3 0 -G\n"},
      // the same position on both strands: one site, two variants, first flag kept
      {"c 99 100 G 1 +\nc 99 100 H 0 -\n", "c:100 1 +G -H\n"},
      // the same coordinate on two chromosomes
      {"a 99 100 G 1 +\nb 99 100 G 1 +\n", "a:100 1 +G\nb:100 1 +G\n"},
      // an empty interval (end equals start) is a data line
      {"c 100 100 G 0 +\n", "c:100 0 +G\n"},
      // names of any length are kept whole
      {"chromosome_with_a_very_long_name_indeed 1 2 gene_name_that_is_longer_than_twenty_nine 0 +\n",
       "chromosome_with_a_very_long_name_indeed:2 0 +gene_name_that_is_longer_than_twenty_nine\n"},
      // anything after column 7 is ignored; the strand is the first character of column 6
      {"c 1 2 G 1 +x 7 extra words\n", "c:2 1 +G\n"},
  };
  for (const auto& c : cases) {
    auto l = load_text(c.text);
    EXPECT_EQ(c.sites, describe(l->rs)) << c.text;
  }
}

TEST(CandidateList, RepeatedLineKeepsOneVariantButBothGeneMembers) {
  testing::internal::CaptureStderr();
  auto l = load_text("c 99 100 G 1 +\nc 99 100 G 1 +\n");
  // One line per repeat as it is met, then one that counts them and names the first.
  EXPECT_EQ(
      "error: repeat snv\n[bed_read] 1 line(s) of " + l->path +
          " repeat the chromosome, position and strand of an earlier line and were dropped: c:100 (+) at line 2\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ("c:100 1 +G\n", describe(l->rs));
  ASSERT_EQ(1u, l->rs.genes.size());
  EXPECT_EQ(2u, l->rs.genes[0].nsnp);
  EXPECT_EQ(2u, l->rs.genes[0].members.size());
  EXPECT_EQ(2u, l->regions.lists[0].intervals.size());
}

TEST(CandidateList, BuildsBinsAndGenes) {
  auto l = load_text("c 9998 9999 G 1 +\nc 9999 10000 G 0 +\nd 5 6 G 1 -\nc 19999 20000 H 0 -\nc 0 1 H 1 -\n");
  const run_state& rs = l->rs;
  ASSERT_EQ(2u, rs.snvis.size());
  EXPECT_EQ("c", rs.chroms.name(rs.snvis[0].chr));
  std::string bins;
  for (const bin_t& b : rs.snvis[0].bins) {
    bins += std::to_string(b.bin) + ":";
    for (uint32_t s : b.sites) bins += " " + std::to_string(rs.snvs[s].coor);
    bins += ";";
  }
  EXPECT_EQ("0: 9999 1;1: 10000;2: 20000;", bins);
  ASSERT_EQ(2u, rs.genes.size());
  const gene_t& g = rs.genes[0];
  EXPECT_EQ('+', g.strand);
  EXPECT_EQ(2u, g.nsnp);
  // Members at the sites flagged 1 only, on two chromosomes.
  ASSERT_EQ(2u, g.members.size());
  EXPECT_EQ(9999u, g.members[0].coor);
  EXPECT_EQ("d", rs.chroms.name(g.members[1].chr));
  EXPECT_EQ(1, bed_overlap(l->regions, 0, 9999, 10000));
  EXPECT_EQ(0, bed_overlap(l->regions, 0, 10000, 10001));
}

TEST(CandidateList, RefusesBadLinesNamingTheLine) {
  // The line of the failure keeps its text; a second says what was expected and what was found.
  const std::string too_big = "a number does not fit its column (negative, or beyond 32 bits)";
  struct {
    const char* text;
    unsigned line;
    std::string found;  // as the second line shows it
  } cases[] = {
      {"c 1 2 G 1 +\n#x\nc 5 4 G 1 +\n", 3,  // end before start, counting skipped lines
       "\"c 5 4 G 1 +\": the end (column 3) is smaller than the start (column 2)"},
      {"c 0\n", 1, "\"c 0\": the position is 0"},  // one-number form at position 0
      {"c\n", 1, "\"c\": only one column"},        // no number at all
      {"\nc x y\n", 2, "\"c x y\": column 2 is not a number"},
      {"c -5 10 G 1 +\n", 1, "\"c -5 10 G 1 +\": " + too_big},                  // negative coordinate
      {"c 1 4294967296 G 1 +\n", 1, "\"c 1 4294967296 G 1 +\": " + too_big},    // beyond 32 bits
      {"c 1 2 G 99999999999 +\n", 1, "\"c 1 2 G 99999999999 +\": " + too_big},  // flag beyond 32 bits
      {"c\tx\x01\"\n", 1, "\"c\\tx\\x01\\x22\": column 2 is not a number"},     // what does not print is escaped
  };
  for (const auto& c : cases) {
    temp_dir dir;
    write_file(dir / "list", c.text);
    run_state rs;
    try {
      bed_read(rs, dir / "list");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const fatal_error& e) {
      EXPECT_EQ(1, e.status);
      const std::string n = std::to_string(c.line);
      EXPECT_EQ("[bed_read] Parse error reading " + (dir / "list") + " at line " + n + "\n[bed_read] line " + n +
                    " should be: chromosome, start, end, gene, flag (0 or 1), strand (+, - or #), separated by "
                    "blanks; it is " +
                    c.found + "\n",
                e.message);
    }
  }
}

TEST(CandidateList, GzipAndPlainGiveTheSameTables) {
  const std::string text = "c 1 2 G 1 +\r\nc 2 3 G 0 -\n# note\nd 7\n";
  temp_dir dir;
  gzFile gz = gzopen((dir / "list.gz").c_str(), "wb");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
  run_state rs;
  bed_read(rs, dir / "list.gz");
  EXPECT_EQ(describe(load_text(text)->rs), describe(rs));
  EXPECT_EQ("c:2 1 +G\nc:3 0 -G\nd:7 0 -G\n", describe(rs));
}

TEST(CandidateList, ReportsFilesThatCannotBeReadOrAreTruncated) {
  temp_dir dir;
  run_state rs;
  try {
    bed_read(rs, dir / "missing");
    ADD_FAILURE();
  } catch (const fatal_error& e) {
    EXPECT_EQ("[bed_read] Error reading " + (dir / "missing") + " : No such file or directory\n", e.message);
    EXPECT_EQ(ENOENT, e.err_no);
  }
  // A gzip stream cut in the middle.
  std::string text;
  for (int i = 1; i < 20000; ++i) text += "c " + std::to_string(i) + " " + std::to_string(i + 1) + " G 0 +\n";
  gzFile gz = gzopen((dir / "cut.gz").c_str(), "wb");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
  const std::string whole = test::read_file(dir / "cut.gz");
  write_file(dir / "cut.gz", whole.substr(0, whole.size() / 2));
  run_state rs2;
  try {
    bed_read(rs2, dir / "cut.gz");
    ADD_FAILURE() << "a truncated gzip file was read as complete";
  } catch (const fatal_error& e) {
    EXPECT_EQ(0u, e.message.rfind("[bed_read] Error reading " + (dir / "cut.gz") + " : ", 0)) << e.message;
  }
}

TEST(CandidateList, KeepsLinesOfAnyLengthAndBytes) {
  std::string gene(3 << 20, 'g');  // a line of several megabytes
  auto l = load_text("c 1 2 " + gene + " 1 +\nc 2 3 G\x01\x02 0 +\n");
  ASSERT_EQ(2u, l->rs.genes.size());
  EXPECT_EQ(gene, l->rs.genes[0].name);
  EXPECT_EQ("G\x01\x02", l->rs.genes[1].name);
}

}  // namespace
}  // namespace corvex
