/*
 * Checks the command line and the result table, mostly from outside: run_corvex starts the program
 * with a list of arguments and optional standard input, and the test compares its exit status,
 * standard output and standard error. Where a setting leaves no trace in the output, the test
 * calls parse_options in its own process and looks at the run_state it filled. One test skips the
 * reading of files altogether, builds a run_state by hand and prints it with CX_print_snvs. Runs
 * that need files write them to a temp_dir first, often with an empty evidence file, which is
 * enough for a run to complete.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "cli.hpp"
#include "fixtures.hpp"
#include "region_option.hpp"
#include "result_table.hpp"
#include "run_state.hpp"
#include "version.hpp"

namespace corvex {
namespace {

using test::run_corvex;
using test::temp_dir;
using test::write_file;

const std::string header = result_header;

// Called with no arguments the program fails and puts the usage on standard error; asked for help
// it succeeds and uses standard output, so the two streams must not be swapped.
TEST(CommandLine, UsageAndVersion) {
  auto none = run_corvex({});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ(usage_text, none.err);
  EXPECT_EQ("", none.out);

  // --help and -h: the usage text and the other options, on standard output.
  for (const char* h : {"--help", "-h"}) {
    auto help = run_corvex({h});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; any other text gives npos. The other tests use the same idiom.
    EXPECT_EQ(0u, help.out.rfind(usage_text, 0)) << help.out;
    for (const char* name :
         {"--min-mapping-quality", "--min-base-quality", "--max-depth-per-file", "--region", "--min-partner-alt"})
      EXPECT_NE(std::string::npos, help.out.find(name)) << name;
    // the default it names is the one the run uses
    EXPECT_NE(std::string::npos, help.out.find("0: no limit [" + std::to_string(default_depth_limit) + "]\n"));
  }

  auto version = run_corvex({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.rfind("corvex ", 0)) << version.out;
}

// The version of CMakeLists.txt's project() is the one every program and the
// run's facts report, and the newest entry of CHANGELOG.md.
TEST(CommandLine, EveryProgramReportsTheProjectsVersion) {
  // The pattern below wants single spaces and another word after the number, so a new layout of
  // the project() line fails the test even when the version is right.
  const std::string cmake = test::read_file(std::string(CORVEX_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(corvex VERSION ([0-9.]+) )")));
  // Copied out of the match here because m is filled again by the changelog search.
  const std::string version = m[1];
  EXPECT_EQ(version, program_version);
  EXPECT_EQ("corvex " + version + "\n", run_corvex({"--version"}).out);
  EXPECT_EQ("corvex-candidates " + version + "\n", test::run_candidates({"--version"}).out);
  temp_dir dir;
  write_file(dir / "list", "chr1\t99\t100\tG1\t0\t+\n");
  write_file(dir / "empty.jsam", "");
  ASSERT_EQ(0, run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "--stats", dir / "facts.json"}).status);
  // The surrounding newline, two spaces and comma tie the version to a line of its own that is not
  // the last member of the object.
  EXPECT_NE(std::string::npos, test::read_file(dir / "facts.json").find("\n  \"version\": \"" + version + "\",\n"));
  const std::string changes = test::read_file(std::string(CORVEX_SOURCE_DIR) + "/CHANGELOG.md");
  // The search stops at the first match, so the newest entry must be the topmost one. A "## "
  // heading that starts with a word is passed over.
  ASSERT_TRUE(std::regex_search(changes, m, std::regex(R"(\n## ([0-9.]+))")));
  EXPECT_EQ(version, m[1]) << "the newest entry of CHANGELOG.md";
}

TEST(CommandLine, UsageTextLines) {
  const std::string u = usage_text;
  EXPECT_EQ(0u, u.rfind("\nUsage: corvex [options] in1.bam [in2.bam [...]]\n\nInput options:\n", 0));
  EXPECT_NE(std::string::npos, u.find("multiple files are separated by \",\"\n"));
  // Counts every newline, including those of the blank lines, so adding or removing any line of
  // the usage text changes the number.
  EXPECT_EQ(11, std::count(u.begin(), u.end(), '\n'));
}

// The long form --ignore-overlaps is reported by the same letter as -x, while unknown options and
// a missing argument both show '?'. Most cases also name a list that does not exist, so reading it
// too early would add a bed_read message.
TEST(CommandLine, RejectsInvalidOptionsBeforeReadingAnything) {
  struct {
    std::vector<std::string> args;
    const char* tail;  // the last line of standard error
  } cases[] = {
      {{"-x", "-l", "missing"}, "Invalid option: 'x'\n"},
      {{"--ignore-overlaps", "-l", "missing"}, "Invalid option: 'x'\n"},
      {{"--bogus", "-l", "missing"}, "Invalid option: '?'\n"},
      {{"-l", "missing", "-m"}, "Invalid option: '?'\n"},  // missing argument
      {{"-Z"}, "Invalid option: '?'\n"},
  };
  for (const auto& c : cases) {
    auto r = run_corvex(c.args);
    EXPECT_EQ(1, r.status) << c.args[0];
    EXPECT_EQ("", r.out);
    // Without this check a shorter message would make the subtraction below wrap around, and
    // substr would throw instead of showing what was printed.
    ASSERT_GE(r.err.size(), std::strlen(c.tail));
    EXPECT_EQ(c.tail, r.err.substr(r.err.size() - std::strlen(c.tail))) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("bed_read")) << "the candidate list was read: " << r.err;
  }
}

// Settings a case does not name must keep their defaults, so the table also pins those: PAIR 1,
// MIN_NUM 5 and STR 0, as in the last case, which sets STR alone.
TEST(CommandLine, ParsesSwitchesAndSettings) {
  struct {
    std::vector<const char*> args;
    int32_t PAIR, MIN_NUM, STR;
  } cases[] = {
      {{"-p", "0", "-p", "1"}, 1, 5, 0},  // the later occurrence wins
      {{"-m", "0", "-s", "2"}, 1, 0, 2},
      {{"--min", "3", "--strand", "1", "--paired-end", "0"}, 0, 3, 1},
      {{"--str", "2"}, 1, 5, 2},  // unambiguous prefix
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("corvex")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>("in.bam"));
    run_state rs;
    ASSERT_EQ(-1, parse_options(static_cast<int>(argv.size()), argv.data(), rs));
    EXPECT_EQ(c.PAIR, rs.PAIR);
    EXPECT_EQ(c.MIN_NUM, rs.MIN_NUM);
    EXPECT_EQ(c.STR, rs.STR);
    EXPECT_EQ(std::vector<std::string>{"in.bam"}, rs.settings.files);
  }
  // A file may stand before the options, and after "--" even a word that begins with a dash is a
  // file. The order of the files is kept.
  const char* argv[] = {"corvex", "a.bam", "--output", "o", "--positions", "l",
                        "-q",     "9",     "--min-BQ", "3", "--",          "-b.bam"};
  run_state rs;
  // The count is written by hand and must follow the number of words in argv.
  ASSERT_EQ(-1, parse_options(12, const_cast<char**>(argv), rs));
  EXPECT_EQ("o", rs.settings.output.value());
  EXPECT_EQ("l", rs.settings.positions.value());
  EXPECT_FALSE(rs.settings.fasta_ref.has_value());
  EXPECT_TRUE(rs.settings.depth_or_quality_given);
  EXPECT_EQ((std::vector<std::string>{"a.bam", "-b.bam"}), rs.settings.files);
}

// Abbreviations that named one option before the filter options existed
// still name it; the new names take abbreviations of their own; a word that
// is an option's argument is left alone. The old abbreviations come after the
// new options, so one taken for a filter would overwrite that filter's value.
TEST(CommandLine, AbbreviationsKeepTheirMeaning) {
  // clang-format off
  std::vector<std::string> words = {"corvex", "--min-map", "4", "--max-depth-p", "9", "--min-base", "6",
                                    "--max", "7",      // was --max-depth
                                    "--min-m=3",       // was --min-mq
                                    "--reg", "chr1:5-9", "-l", "--max", "-r", "chr2",
                                    "--min-b", "2",    // was --min-bq
                                    "in.bam"};
  // clang-format on
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must therefore stay unchanged while argv is
  // in use.
  for (std::string& w : words) argv.push_back(w.data());
  run_state rs;
  ASSERT_EQ(-1, parse_options(static_cast<int>(argv.size()), argv.data(), rs));
  const run_settings& s = rs.settings;
  EXPECT_TRUE(s.depth_or_quality_given);
  // Taken for filters, the later --min-m=3, --max 7 and --min-b 2 would leave 3, 7 and 2 here.
  EXPECT_EQ(4, s.min_mapping_quality);
  EXPECT_EQ(9, s.max_depth_per_file);
  EXPECT_EQ(6, s.min_base_quality);
  EXPECT_EQ(5, rs.MIN_NUM);                 // none of them was taken for --min
  EXPECT_EQ("--max", s.positions.value());  // the argument of -l
  // Repeated region options add up in the order given, unlike -p, where the last one wins. A bare
  // chromosome is shown as starting at 1 with no end.
  ASSERT_EQ(2u, s.regions.size());
  EXPECT_EQ("chr1:5-9", region_text(s.regions[0]));
  EXPECT_EQ("chr2:1", region_text(s.regions[1]));
  EXPECT_EQ(std::vector<std::string>{"in.bam"}, s.files);
}

TEST(CommandLine, NeedsACandidateList) {
  auto r = run_corvex({"in.bam"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("corvex: no candidate list given; name it with -l FILE (\"-\" for standard input)\n", r.err);
  EXPECT_EQ("", r.out);
}

// The list and the input file need not exist: standard error is compared whole, so a complaint
// about either would show that it was opened before the output.
TEST(CommandLine, OpensTheOutputBeforeReadingEvidence) {
  auto r = run_corvex({"-o", "/nonexistent-folder/table.tsv", "-l", "missing-list", "in.bam"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "Can't open /nonexistent-folder/table.tsv!\ncorvex: /nonexistent-folder/table.tsv: No such file or directory\n",
      r.err);
}

// Without -j the run takes the pileup path. The list is valid, so the missing input is what stops
// it, and no header may have been written by then.
TEST(CommandLine, PileupPathWithoutFilesStopsAfterLoadingTheList) {
  temp_dir dir;
  write_file(dir / "list", "c 1 2 G 1 +\n");
  auto r = run_corvex({"-l", dir / "list"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("[mpileup] no reference given (-f); every reference base is N\n[mpileup] no input file/data given\n",
            r.err);
  EXPECT_EQ("", r.out);
}

TEST(CommandLine, ABadCandidateListFailsTheRunOnBothPaths) {
  temp_dir dir;
  // The first line is good and the second ends (3) before it starts (9), so the failure comes
  // after a candidate has already been loaded.
  write_file(dir / "list", "c 1 2 G 1 +\nc 9 3 G 1 +\n");
  write_file(dir / "empty.jsam", "");
  write_file(dir / "table", "old contents");
  for (auto args : {std::vector<std::string>{"-l", dir / "list", "-j", dir / "empty.jsam"},
                    std::vector<std::string>{"-l", dir / "list", "in.bam"}}) {
    auto r = run_corvex(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out) << "a partial table was written";
    EXPECT_NE(std::string::npos, r.err.find("[bed_read] Parse error reading " + (dir / "list") + " at line 2\n"))
        << r.err;
    // args is a copy made for this pass of the loop, so the same run can be repeated with an
    // output file that already has contents.
    args.insert(args.end(), {"-o", dir / "table"});
    EXPECT_EQ(1, run_corvex(args).status);
    EXPECT_EQ("old contents", test::read_file(dir / "table")) << "a failed run touched the previous table";
  }
}

// A completed run: the header (111 bytes) and one row per variant, the same
// bytes with and without -o, status 0; "-" reads standard input.
TEST(ResultTable, CompletedRunWritesEveryVariantInListOrder) {
  temp_dir dir;
  // chr2 comes before chr1 so that sorted output would be noticed, and the last two lines share
  // one position, which must still give a row for each strand.
  const std::string list = "chr2\t9\t10\tG2\t0\t+\nchr1\t99\t100\tG1\t1\t+\nchr1\t99\t100\tG1\t1\t-\n";
  write_file(dir / "list", list);
  write_file(dir / "empty.jsam", "");
  EXPECT_EQ(111u, header.size());

  auto to_stdout = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam"});
  ASSERT_EQ(0, to_stdout.status) << to_stdout.err;
  auto to_file = run_corvex({"-j", dir / "empty.jsam", "--output", dir / "out.tsv", "-l", "-"}, list);
  ASSERT_EQ(0, to_file.status) << to_file.err;
  EXPECT_EQ("", to_file.out);
  EXPECT_EQ(to_stdout.out, test::read_file(dir / "out.tsv"));

  ASSERT_EQ(0u, to_stdout.out.rfind(header, 0));
  std::vector<std::string> rows;
  std::string rest = to_stdout.out.substr(header.size());
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1))
    rows.push_back(rest.substr(0, nl));
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(0u, rows[0].rfind("chr2\t10\t+\t0\tG2\t", 0));
  EXPECT_EQ(0u, rows[1].rfind("chr1\t100\t+\t1\tG1\t", 0));
  EXPECT_EQ(0u, rows[2].rfind("chr1\t100\t-\t1\tG1\t", 0));
  // 23 tabs make 24 columns; a column without a value still has to keep its tab.
  for (const auto& row : rows) EXPECT_EQ(23, std::count(row.begin(), row.end(), '\t')) << row;
}

TEST(ResultTable, EmptyCandidateListGivesTheHeaderAlone) {
  temp_dir dir;
  write_file(dir / "list", "# nothing\n");
  write_file(dir / "empty.jsam", "");
  auto r = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(header, r.out);
}

TEST(ResultTable, RowOfAnUntouchedVariant) {
  run_state rs;
  const uint32_t chr = rs.chroms.intern("chr1");
  rs.snvis.emplace_back().chr = chr;
  gene_t g;
  g.name = "G1";
  const uint32_t gene = rs.genes.add(g);
  site_t site;
  site.coor = 100;
  site.chr = chr;
  site.ifsnp = 1;
  site.variants.emplace_back().gene = gene;
  site.variants[0].strand = '+';
  // The first variant keeps its initial values and prints 0, 0.000000 and 0.000000e+00 in columns
  // 13 to 15; this one must print -1 in the same three formats.
  snv_t& v = site.variants.emplace_back();
  v.strand = '-';
  v.gene = gene;
  v.mi = -1;
  v.ifmi = -1;  // so mip is -1
  rs.snvs.add(site);
  char* buf = nullptr;
  size_t len = 0;
  // The stream sets buf and len for good only when it is closed, so fclose comes before they are
  // read. The buffer belongs to the caller, hence the copy into text and then free.
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_TRUE(CX_print_snvs(rs, mem));
  std::fclose(mem);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(
      header +
          "chr1\t100\t+\t1\tG1\tN\tN\tN\tN\t0\t0\t0.000000\t0\t0.000000\t0.000000e+00\t0.000000\t0\t0\t0.000000\t\t0"
          "\t0\t0\t0\n"
          "chr1\t100\t-\t1\tG1\tN\tN\tN\tN\t0\t0\t0.000000\t-1\t-1.000000\t-1.000000e+00\t0.000000\t0\t0\t0.000000\t"
          "\t0\t0\t0\t0\n",
      text);
}

}  // namespace
}  // namespace corvex
