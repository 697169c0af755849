// Which index beside an alignment file a scan may read it through.
#include "bam_index_file.hpp"

#include <gtest/gtest.h>

#include <htslib/sam.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "hts.hpp"

namespace corvex {
namespace {

using namespace corvex::test;

// The index of a file with the reads on chr2 alone, beside one with reads on
// chr1 and chr2: it fits the file's blocks and, on chr1, holds no chunk at
// all, which only the file's first record (on chr1) shows to be wrong. The
// first record's sequence is the one, or not one, of the candidates'.
TEST(OracleIndexFile, AnotherFilesIndexIsKnownByTheFirstRecord) {
  if (!have_programs({"samtools"})) GTEST_SKIP() << "samtools is not installed";
  temp_dir d;
  std::string bases;
  for (int i = 0; i < 2000; ++i) bases += "ACGT"[(i * 7 + i / 5) % 4];
  const std::string sq = "@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:2000\n";
  std::string a = sq, b = sq;
  for (int i = 0; i < 200; ++i) {
    const int pos = 1 + (i % 100) * 9;
    const std::string chr = i < 100 ? "chr1" : "chr2";
    const std::string record =
        ungapped_record("r" + std::to_string(i), pos, bases.substr(static_cast<size_t>(pos) - 1, 50), chr);
    a += record;
    if (i >= 100) b += record;
  }
  write_file(d / "a.sam", a);
  write_file(d / "b.sam", b);
  ASSERT_EQ(0, run_shell("cd " + d.path() +
                         " && samtools view -b -o a.bam a.sam && samtools view -b -o b.bam b.sam && mkdir own foreign"
                         " && cp a.bam own/ && samtools index own/a.bam && cp a.bam foreign/ && samtools index b.bam"
                         " && cp b.bam.bai foreign/a.bam.bai")
                   .status);
  struct {
    const char* what;
    std::string bam;
    std::vector<int> tids;
    bool usable;
  } cases[] = {
      {"its own index, candidates on chr1", d / "own/a.bam", {0}, true},
      {"its own index, candidates on chr2", d / "own/a.bam", {1}, true},
      {"another's index, candidates on chr1", d / "foreign/a.bam", {0}, false},
      {"another's index, candidates on chr2", d / "foreign/a.bam", {1}, false},
      {"another's index, candidates on both", d / "foreign/a.bam", {1, 0}, false},
  };
  for (const auto& c : cases) {
    const hts_file_ptr fp(hts_open(c.bam.c_str(), "rb"));
    ASSERT_TRUE(fp) << c.what;
    const sam_hdr_ptr hdr(sam_hdr_read(fp.get()));
    ASSERT_TRUE(hdr) << c.what;
    const std::string idx = usable_index(c.bam, hdr.get(), c.tids, nullptr);
    EXPECT_EQ(c.usable, !idx.empty()) << c.what;
  }
}

}  // namespace
}  // namespace corvex
