// The programs' one entry: what ends a program's body becomes one line on
// standard error and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.hpp"
#include "fixtures.hpp"
#include "program_entry.hpp"

namespace corvex {
namespace {

// fatal_text matters only to the fail() rows here: both out-of-memory rows expect the same line,
// and the last row expects its control byte escaped even under as_is.
TEST(ProgramEntry, EachEndBecomesOneLineAndAStatus) {
  // The escape is four printable characters in shown, a backslash and x1b, but the single byte
  // 0x1b in raw. The same fail(3, ...) call must print the first under visible and the second
  // under as_is.
  const std::string shown = "corvex: the list l\\x1b[2J has 2 columns\n";  // as write_message escapes it
  const std::string raw = "corvex: the list l\x1b[2J has 2 columns\n";
  struct {
    const char* what;
    std::function<int()> body;
    fatal_text text;
    int status;
    std::string err;
  } cases[] = {
      {"a status", [] { return 7; }, fatal_text::visible, 7, ""},
      {"fatal, escaped", [&]() -> int { fail(3, "%s", raw.c_str()); }, fatal_text::visible, 3, shown},
      {"fatal, as it stands", [&]() -> int { fail(3, "%s", raw.c_str()); }, fatal_text::as_is, 3, raw},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, fatal_text::visible, 255, "prog: out of memory\n"},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, fatal_text::as_is, 255, "prog: out of memory\n"},
      {"internal", []() -> int { throw std::out_of_range("vector::_M_range_check"); }, fatal_text::visible, 1,
       "prog: internal error: vector::_M_range_check\n"},
      {"internal", []() -> int { throw std::length_error("basic_string::_M_create"); }, fatal_text::as_is, 1,
       "prog: internal error: basic_string::_M_create\n"},
      {"internal, escaped", []() -> int { throw std::runtime_error("bad\x07"); }, fatal_text::as_is, 1,
       "prog: internal error: bad\\x07\n"},
  };
  for (const auto& c : cases) {
    // gtest allows one stderr capture at a time, so each row opens its own and GetCapturedStderr
    // closes it before the next.
    testing::internal::CaptureStderr();
    const int status = run_program("prog", c.text, c.body);
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.what;
    EXPECT_EQ(c.status, status) << c.what;
  }
}

// corvex's own out-of-memory ends are tested with its stages; corvex-candidates
// names itself.
TEST(ProgramEntry, CandidatesOutOfMemoryEndsWithStatus255) {
#ifdef CORVEX_SANITIZED
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
  test::temp_dir dir;
  test::write_file(dir / "calls.vcf",
                   "##fileformat=VCFv4.2\n##contig=<ID=c>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                   "c\t5\t.\tA\tG\t.\t.\t.\n");
  // Two million genes need far more than 64 MB.
  const test::run_result r = test::run_shell(
      "ulimit -v 65536; awk 'BEGIN{for(i=1;i<=2000000;i++) printf \"c\\tt\\tgene\\t%d\\t%d\\t.\\t+\\t.\\tgene_id "
      "\\\"g%d\\\";\\n\",i,i+10,i}' | timeout 120 " CORVEX_CANDIDATES_BIN " -v " +
      (dir / "calls.vcf") + " -a - -o " + (dir / "list"));
  // The shell reports the status of the pipeline's last command, and timeout passes on the status
  // of the program it runs. A run stopped after 120 seconds would give 124, so a hang is not taken
  // for the expected 255.
  EXPECT_EQ(255, r.status) << r.err;
  EXPECT_EQ("corvex-candidates: out of memory\n", r.err);
  // A run that fails must leave nothing at the -o path, or a partial list could pass for a
  // complete one.
  EXPECT_FALSE(std::filesystem::exists(dir / "list"));
#endif
}

}  // namespace
}  // namespace corvex
