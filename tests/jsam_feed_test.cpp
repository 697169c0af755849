// jsam files read on several threads give what one thread gives, byte for
// byte: the table, every message and the status, through the binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::run_corvex;
using test::run_result;
using test::run_shell;
using test::temp_dir;
using test::write_file;

const char* const thread_counts[] = {"0", "1", "4", "8"};

// The bundled example as jsam: plain, gzip-compressed, and cut in two files
// of a folder.
struct example_jsam {
  temp_dir dir;
  example_jsam() {
    const run_result r = run_shell(
        "/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) + "/scripts/bam_to_jsam.py " + demo_dir + "/sample.bam " +
        (dir / "sample.jsam") + " && gzip -c " + (dir / "sample.jsam") + " > " + (dir / "sample.jsam.gz") +
        " && mkdir " + (dir / "parts") + " && split -n l/2 " + (dir / "sample.jsam") + " " + (dir / "parts/x"));
    if (r.status != 0) throw std::runtime_error("preparing the example failed: " + r.err);
  }
  run_result run(const std::string& threads, const std::string& jsam, const std::string& strand) const {
    return run_corvex(
        {"-@", threads, "-f", demo_dir + "/ref.fa", "-l", demo_dir + "/candidates.txt", "-s", strand, "-j", jsam});
  }
};

TEST(OracleJsamThreads, TheBundledExampleGivesTheSameTableAndMessagesAtEveryThreadCount) {
  const example_jsam ex;
  for (const std::string input : {"sample.jsam", "sample.jsam.gz", "parts"}) {
    for (const std::string strand : {"0", "2"}) {
      const run_result one = ex.run("0", ex.dir / input, strand);
      ASSERT_EQ(0, one.status) << one.err;
      ASSERT_GT(one.out.size(), 50000u);  // a table of real evidence
      for (const char* threads : thread_counts) {
        const run_result r = ex.run(threads, ex.dir / input, strand);
        EXPECT_EQ(one.status, r.status) << input << " -@ " << threads;
        EXPECT_TRUE(one.out == r.out) << input << " -s " << strand << " -@ " << threads << ": the tables differ";
        EXPECT_EQ(one.err, r.err) << input << " -s " << strand << " -@ " << threads;
      }
    }
  }
}

// Lines that go wrong in every way, many times over, so that every thread
// has some: the messages must come in file order with the right line numbers.
std::string troubled_lines() {
  std::string t;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    t += "r" + n + "/1\t0\tchr1\t1\t255\t*\t*\t0\t0\tACGTACGTAC\t*\t" + std::to_string(1 + i % 50) + ":" +
         std::to_string(10 + i % 50) + "\t.\n";
    switch (i % 7) {
      case 0: t += "short\tline\n"; break;
      case 1: t += "ab\t0\tchr1\t1\t2\t3\t4\t5\t6\tA\t*\t10:10\n"; break;
      case 2: t += "r" + n + "/2\t16\tchr1\t1\t2\t3\t4\t5\t6\tACG\t*\t5:6:7,8:8\n"; break;
      case 3: t += "r" + n + "/2\t16\tchr1\t1\t2\t3\t4\t5\t6\tACGT\t*\t20:21,x:3,30:30\n"; break;
      case 4: t += "r" + n + "/2\t16\tchr1\t1\t2\t3\t4\t5\t6\tAC\t*\t10:40\n"; break;
      case 5: t += "\n"; break;
      default: t += "r" + n + "/2 0  chr1 1 2 3 4 5 6 " + std::string(3000, 'C') + " * 1:3000\r\n"; break;
    }
  }
  return t;
}

TEST(JsamThreads, MessagesAndFailuresComeInFileOrderAtEveryThreadCount) {
  temp_dir dir;
  std::string sites;
  for (int c = 5; c <= 60; c += 5) sites += "chr1\t" + std::to_string(c - 1) + "\t" + std::to_string(c) + "\tG\t1\t+\n";
  write_file(dir / "sites.bed", sites);
  write_file(dir / "bad.jsam", troubled_lines());
  // The same lines gzip-compressed, then cut short in the middle.
  ASSERT_EQ(0, run_shell("gzip -c " + (dir / "bad.jsam") + " > " + (dir / "bad.jsam.gz") + " && head -c 20000 " +
                         (dir / "bad.jsam.gz") + " > " + (dir / "cut.jsam.gz"))
                   .status);
  for (const std::string input : {"bad.jsam", "bad.jsam.gz", "cut.jsam.gz"}) {
    const auto run = [&](const char* threads) {
      return run_corvex({"-@", threads, "-m", "1", "-l", dir / "sites.bed", "-j", dir / input});
    };
    const run_result one = run("0");
    if (input == "cut.jsam.gz") {
      EXPECT_EQ(1, one.status);
      EXPECT_NE(std::string::npos, one.err.find("Error : Failed to read " + (dir / input))) << one.err;
    } else {
      ASSERT_EQ(0, one.status) << one.err;
    }
    EXPECT_NE(std::string::npos, one.err.find("line 2: fewer than 12 fields")) << input;
    for (const char* threads : thread_counts) {
      const run_result r = run(threads);
      EXPECT_EQ(one.status, r.status) << input << " -@ " << threads;
      EXPECT_TRUE(one.out == r.out) << input << " -@ " << threads << ": the tables differ";
      EXPECT_TRUE(one.err == r.err) << input << " -@ " << threads << ": the messages differ";
    }
  }
}

}  // namespace
}  // namespace corvex
