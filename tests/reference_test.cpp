#include "reference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "candidates.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::run_shell;
using test::temp_dir;
using test::write_file;

// Lines of n bases of a sequence, each ended by eol.
std::string wrapped(const std::string& seq, size_t n, const std::string& eol = "\n") {
  std::string out;
  for (size_t i = 0; i < seq.size(); i += n) out += seq.substr(i, n) + eol;
  return out;
}

// The index is made by samtools from `indexed`; the file is then replaced by
// `now`. The check must pass exactly when the index still describes the file.
TEST(OracleReferenceLayout, TheIndexMustDescribeTheFileAsItIs) {
  if (!test::have_programs({"samtools"})) GTEST_SKIP() << "needs samtools";
  std::string a, b;
  for (int i = 0; i < 250; ++i) a += "ACGTTGCAAC"[i % 10];
  for (int i = 0; i < 130; ++i) b += "GGATCCTAAT"[i % 7];
  const std::string two = ">a desc\n" + wrapped(a, 60) + ">b\n" + wrapped(b, 60);
  struct {
    const char* what;
    std::string indexed, now;
    const char* fault;  // nullptr: the check passes
  } cases[] = {
      {"unchanged", two, two, nullptr},
      {"CRLF line ends", ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n"),
       ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n"), nullptr},
      {"no final newline", ">a\n" + wrapped(a, 60) + ">b\n" + b, ">a\n" + wrapped(a, 60) + ">b\n" + b, nullptr},
      {"one line per sequence", ">a\n" + a + "\n>b\n" + b + "\n", ">a\n" + a + "\n>b\n" + b + "\n", nullptr},
      {"rewrapped from 60 to 70", two, ">a desc\n" + wrapped(a, 70) + ">b\n" + wrapped(b, 70),
       "its first line is not as long as the index says"},
      {"a sequence appended", two, two + ">c\nACGT\n", "the file goes on after it, the last sequence the index names"},
      {"a base more in the last sequence", two, ">a desc\n" + wrapped(a, 60) + ">b\n" + wrapped(b + "A", 60),
       "it goes on after its last base as the index gives it"},
      {"a base less in the first sequence", two, ">a desc\n" + wrapped(a.substr(1), 60) + ">b\n" + wrapped(b, 60),
       "its last base is not where the index puts it"},
      {"a longer header", two, ">a longer description\n" + wrapped(a, 60) + ">b\n" + wrapped(b, 60),
       "its first base does not follow a header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string fa = dir / "ref.fa";
    write_file(fa, c.indexed);
    ASSERT_EQ(0, run_shell("samtools faidx " + fa).status);
    write_file(fa, c.now);
    write_file(dir / "list", "a\t0\t1\tg\t0\t+\nb\t0\t1\tg\t0\t+\n");
    run_state rs;
    bed_read(rs, dir / "list");
    try {
      open_reference(fa);
      check_reference_layout(fa, rs);
      EXPECT_EQ(nullptr, c.fault) << "passed";
    } catch (const fatal_error& e) {
      ASSERT_NE(nullptr, c.fault) << e.message;
      EXPECT_NE(std::string::npos, e.message.find(c.fault)) << e.message;
      EXPECT_EQ(0u, e.message.rfind("corvex: the index " + fa + ".fai does not match the reference " + fa, 0));
    }
  }
}

// A bgzip-compressed reference is read through its .gzi index.
TEST(OracleReferenceLayout, BgzipReferenceIsCheckedThroughItsBlockIndex) {
  if (!test::have_programs({"samtools", "bgzip"})) GTEST_SKIP() << "needs samtools and bgzip";
  temp_dir dir;
  std::string a;
  for (int i = 0; i < 200000; ++i) a += "ACGT"[(i * 7 + i / 3) % 4];  // several BGZF blocks
  write_file(dir / "ref.fa", ">a\n" + wrapped(a, 60) + ">b\n" + wrapped(a.substr(0, 999), 60));
  ASSERT_EQ(0, run_shell("cd " + dir.path() + " && bgzip -i ref.fa && samtools faidx ref.fa.gz").status);
  write_file(dir / "list", "a\t0\t1\tg\t0\t+\n");
  run_state rs;
  bed_read(rs, dir / "list");
  EXPECT_NO_THROW(check_reference_layout(dir / "ref.fa.gz", rs));
}

}  // namespace
}  // namespace corvex
