// A table named NAME.gz is written as BGZF: the same bytes through zcat and
// bgzip, indexable by tabix, and never a complete-looking file from a failed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "output_file.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using test::demo_dir;
using test::read_file;
using test::run_corvex;
using test::run_shell;
using test::temp_dir;
using test::write_file;

// The 28-byte empty block that ends every BGZF file.
const std::string bgzf_eof(
    "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00\x1b\x00\x03\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00",
    28);

TEST(CompressedOutput, FormatFollowsTheName) {
  struct {
    std::optional<std::string> name;
    output_format format;
  } cases[] = {
      {"t.gz", output_format::bgzf},      {"dir/t.tsv.gz", output_format::bgzf}, {"t.tsv", output_format::plain},
      {"t.gz.tsv", output_format::plain}, {"t.GZ", output_format::plain},        {"t.tgz", output_format::plain},
      {"-", output_format::plain},        {std::nullopt, output_format::plain},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format, format_for_name(c.name)) << c.name.value_or("(none)");
}

// The demo run on both evidence paths, plain and compressed.
TEST(OracleCompressedOutput, RoundTripEqualsThePlainTable) {
  if (!fs::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  temp_dir dir;
  const auto jsam = run_shell("/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) + "/scripts/bam_to_jsam.py " +
                              demo_dir + "/sample_se.bam " + (dir / "se.jsam"));
  ASSERT_EQ(0, jsam.status) << jsam.err;
  const std::vector<std::vector<std::string>> runs = {
      {"-f", demo_dir + "/ref.fa", "-l", demo_dir + "/candidates.txt", "-s", "2", demo_dir + "/sample.bam"},
      {"-f", demo_dir + "/ref.fa", "-l", demo_dir + "/candidates.txt", "-p", "0", "-j", dir / "se.jsam"},
  };
  for (const auto& base : runs) {
    const auto plain = run_corvex(base);
    ASSERT_EQ(0, plain.status) << plain.err;
    ASSERT_GT(plain.out.size(), 111u);
    for (const char* option : {"-o", "--output"}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), {option, dir / "t.tsv.gz"});
      const auto packed = run_corvex(args);
      ASSERT_EQ(0, packed.status) << packed.err;
      EXPECT_EQ("", packed.out);
      const std::string bytes = read_file(dir / "t.tsv.gz");
      ASSERT_GT(bytes.size(), 28u);
      EXPECT_EQ(0, bytes.compare(0, 4, "\x1f\x8b\x08\x04"));  // gzip with the extra field BGZF needs
      EXPECT_EQ(bgzf_eof, bytes.substr(bytes.size() - 28));
      EXPECT_LT(bytes.size(), plain.out.size());
      for (const std::string tool : {"zcat ", "bgzip -d -c "}) {
        const auto back = run_shell(tool + (dir / "t.tsv.gz"));
        EXPECT_EQ(0, back.status) << tool << back.err;
        EXPECT_TRUE(back.out == plain.out) << tool << ": the decompressed table differs";
      }
      EXPECT_EQ(0, run_shell("bgzip -t " + (dir / "t.tsv.gz")).status);
    }
  }
}

// tabix indexes the table and answers a region with the rows the plain table
// holds there.
TEST(OracleCompressedOutput, TabixIndexesAndQueriesIt) {
  if (!fs::exists(demo_dir + "/sample.bam")) GTEST_SKIP() << "no demo sample";
  temp_dir dir;
  const auto r = run_corvex({"-f", demo_dir + "/ref.fa", "-l", demo_dir + "/candidates.txt", "-s", "2", "-o",
                             dir / "t.gz", demo_dir + "/sample.bam"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, run_shell("tabix -S 1 -s 1 -b 2 -e 2 " + (dir / "t.gz")).status);
  ASSERT_EQ(0, run_shell("zcat " + (dir / "t.gz") + " > " + (dir / "plain.tsv")).status);
  for (const auto& [chr, from, to] : {std::tuple{"chr1", 2000, 9000}, {"chr3", 1, 40000}, {"chrY", 1, 1000000}}) {
    const std::string region = std::string(chr) + ":" + std::to_string(from) + "-" + std::to_string(to);
    const auto got = run_shell("tabix " + (dir / "t.gz") + " " + region);
    const auto want =
        run_shell("awk -F'\\t' 'NR > 1 && $1 == \"" + std::string(chr) + "\" && $2 >= " + std::to_string(from) +
                  " && $2 <= " + std::to_string(to) + "' " + (dir / "plain.tsv"));
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_FALSE(want.out.empty()) << region;
    EXPECT_EQ(want.out, got.out) << region;
  }
}

// A failed run leaves the previous file as it was and no temporary; written
// directly (a FIFO, a full device), a failure leaves no end-of-file block
// and fails the run.
TEST(CompressedOutput, FailuresLeaveNoCompleteLookingFile) {
  temp_dir dir;
  write_file(dir / "list", "chr1\t9\t10\tg\t0\t+\n");
  write_file(dir / "empty.jsam", "");
  write_file(dir / "old.gz", "previous");
  const auto failed = run_corvex({"-l", dir / "list", "-j", dir / "missing.jsam", "-o", dir / "old.gz"});
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ("previous", read_file(dir / "old.gz"));
  EXPECT_TRUE(test::output_leftovers(dir.path()).empty());

  ASSERT_EQ(0, run_shell("mkfifo " + (dir / "pipe.gz")).status);
  const auto fifo = run_shell("timeout 60 cat " + (dir / "pipe.gz") + " > " + (dir / "got") + " & " + CORVEX_BIN +
                              " -l " + (dir / "list") + " -j " + (dir / "missing.jsam") + " -o " + (dir / "pipe.gz") +
                              " 2>/dev/null; status=$?; wait; exit $status");
  EXPECT_EQ(1, fifo.status);
  EXPECT_EQ("", read_file(dir / "got"));  // not even an empty BGZF file

  fs::create_symlink("/dev/full", dir / "full.gz");
  const auto full = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "-o", dir / "full.gz"});
  EXPECT_EQ(1, full.status);
  EXPECT_NE(std::string::npos, full.err.find("error:failed to write the result table to " + (dir / "full.gz")))
      << full.err;
}

}  // namespace
}  // namespace corvex
