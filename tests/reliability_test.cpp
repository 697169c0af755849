// Whatever corvex is given, it writes a correct table and exits 0, or writes
// one clear line and exits non-zero without a table.
#include <gtest/gtest.h>

#include "support.hpp"

namespace corvex {
namespace {

using test::run_corvex;
using test::run_shell;
using test::temp_dir;
using test::write_file;

// The last line of a text (the jsam reader reports its files before the table is written).
std::string last_line(const std::string& text) {
  const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t at = text.rfind('\n', end == 0 ? 0 : end - 1);
  return at == std::string::npos || end == 0 ? text : text.substr(at + 1);
}

TEST(BadInput, OutputPathsThatCannotBeWritten) {
  temp_dir dir;
  write_file(dir / "list", "c 1 2 G 1 +\n");
  write_file(dir / "empty.jsam", "");
  for (const std::string& out : {dir / "missing-folder/t.tsv", dir.path()}) {
    auto r = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "-o", out});
    EXPECT_EQ(1, r.status) << out;
    EXPECT_EQ("Can't open " + out + "!\n", r.err);
    EXPECT_EQ("", r.out);
  }
  // Files that open but refuse the bytes: the run must say so, not succeed.
  for (const std::string out : {"/dev/full", "/proc/version"}) {
    auto r = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "-o", out});
    EXPECT_EQ(1, r.status) << out;
    EXPECT_EQ(0u, last_line(r.err).rfind("error:failed to write the result table to " + out + ": ", 0)) << r.err;
  }
  auto r = run_shell(std::string(CORVEX_BIN) + " -l " + (dir / "list") + " -j " + (dir / "empty.jsam") + " >/dev/full");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("error:failed to write the result table to standard output: No space left on device\n", last_line(r.err));
}

TEST(BadInput, CandidateListsOfEveryShape) {
  temp_dir dir;
  write_file(dir / "empty.jsam", "");
  struct {
    const char* name;
    std::string bytes;
    int status;
    std::string err;  // "" for a table with no message
  } cases[] = {
      {"empty", "", 0, ""},
      {"nul", std::string("c 1 2 G\0x 1 +\n", 14), 0, ""},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 1, "[bed_read] Parse error reading %s at line 1\n"},
      {"huge", "c 1 99999999999 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 1\n"},
      {"negative", "c 1 2 G 1 +\nc -3 -2 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 2\n"},
      {"no-final-newline", "c 1 2 G 1 +", 0, ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    auto r = run_corvex({"-l", dir / c.name, "-j", dir / "empty.jsam"});
    EXPECT_EQ(c.status, r.status) << c.name;
    std::string want = c.err;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir / c.name);
    if (c.status) {
      EXPECT_EQ(want, r.err) << c.name;
      EXPECT_EQ("", r.out) << c.name;
    } else {
      EXPECT_EQ(0u, r.out.rfind("chr\tcoor", 0)) << c.name;
    }
  }
}

TEST(BadInput, RunningOutOfMemoryEndsWithStatus255) {
#ifdef CORVEX_SANITIZED
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
  temp_dir dir;
  write_file(dir / "empty.jsam", "");
  // Two million distinct genes and sites need far more than 64 MB.
  auto r = run_shell("ulimit -v 65536; awk 'BEGIN{for(i=1;i<=2000000;i++) print \"c\",i-1,i,\"gene\"i,0,\"+\"}' | " +
                     std::string(CORVEX_BIN) + " -l - -j " + (dir / "empty.jsam") + " -o " + (dir / "t.tsv"));
  EXPECT_EQ(255, r.status) << r.err;
  EXPECT_EQ("corvex: out of memory\n", r.err);
#endif
}

}  // namespace
}  // namespace corvex
