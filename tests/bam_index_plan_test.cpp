// Reading a file through its index over the candidate spans, or whole: the
// index is used when its chunks over the spans take less than half of the
// file, and then gives each record over the spans once, as samtools counts
// them over the same regions.
#include "bam_index_plan.hpp"

#include <gtest/gtest.h>

#include <htslib/sam.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "hts.hpp"

namespace corvex {
namespace {

using namespace corvex::test;

TEST(OracleIndexPlan, SparseSpansReadThroughTheIndexDenseOnesWhole) {
  if (!have_programs({"samtools"})) GTEST_SKIP() << "samtools is not installed";
  temp_dir d;
  std::mt19937 rng(3);
  std::string sam = "@SQ\tSN:c1\tLN:1000000\n@SQ\tSN:c2\tLN:50000\n";
  const std::vector<int64_t> starts = sorted_random_starts(rng, 30000, 0, 999000);
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string seq = random_bases(rng, 50);
    sam +=
        "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(starts[i] + 1) + "\t60\t50M\t*\t0\t0\t" + seq + "\t*\n";
  }
  write_file(d / "in.sam", sam);
  const std::string bam = d / "in.bam";
  ASSERT_EQ(run_shell("samtools view -b -o " + bam + " " + (d / "in.sam") + " && samtools index " + bam + " && cp " +
                      bam + " " + (d / "c.bam") + " && samtools index -c " + (d / "c.bam"))
                .status,
            0);

  spans_t dense;
  for (uint32_t p = 0; p < 1000000; p += 100) dense.emplace_back(p, p + 1);
  // Many spans in the first twentieth of the chromosome: through the index.
  // The same with seven spread over the rest, none of them an eighth span:
  // every eighth span alone takes less than half of the file, all of them
  // more.
  spans_t clustered, clustered_and_spread;
  for (uint32_t p = 0; p <= 50000; p += 50) clustered.emplace_back(p, p + 1);
  clustered_and_spread = clustered;
  for (uint32_t p = 100000; p < 1000000; p += 130000) clustered_and_spread.emplace_back(p, p + 1);
  struct row {
    const char* what;
    std::string file, index;
    std::vector<spans_t> spans;  // by tid
    bool through_index;
    std::string regions;  // samtools' regions of the spans (1-based, inclusive)
  };
  const std::vector<row> rows = {
      {"a few sites", bam, bam + ".bai", {{{1000, 1001}, {500000, 500010}}, {}}, true, "c1:1001-1001 c1:500001-500010"},
      {"a few sites, CSI",
       d / "c.bam",
       d / "c.bam.csi",
       {{{1000, 1001}, {500000, 500010}}, {}},
       true,
       "c1:1001-1001 c1:500001-500010"},
      {"a site on a chromosome without reads", bam, bam + ".bai", {{}, {{10, 11}}}, true, "c2:11-11"},
      {"no index", bam, "", {{{1000, 1001}}, {}}, false, ""},
      {"an index that does not load", bam, d / "in.sam", {{{1000, 1001}}, {}}, false, ""},
      {"no candidates", bam, bam + ".bai", {{}, {}}, false, ""},
      {"dense sites over the chromosome", bam, bam + ".bai", {dense, {}}, false, ""},
      {"many sites on a part of the chromosome", bam, bam + ".bai", {clustered, {}}, true, "c1:1-50001"},
      {"many sites on a part, a few over the rest", bam, bam + ".bai", {clustered_and_spread, {}}, false, ""},
  };
  for (const row& r : rows) {
    hts_file_ptr fp(hts_open(r.file.c_str(), "rb"));
    ASSERT_TRUE(fp) << r.what;
    sam_hdr_ptr hdr(sam_hdr_read(fp.get()));
    ASSERT_TRUE(hdr) << r.what;
    index_jump j = plan_jump(r.file, r.index, fp.get(), hdr.get(), r.spans);
    ASSERT_EQ(j.itr != nullptr, r.through_index) << r.what;
    if (!j.itr) continue;
    bam1_ptr b(bam_init1());
    uint64_t records = 0;
    int ret = 0;
    while ((ret = sam_itr_multi_next(fp.get(), j.itr.get(), b.get())) >= 0) ++records;
    EXPECT_EQ(ret, -1) << r.what;
    EXPECT_EQ(records, samtools_count("-M " + r.file + " " + r.regions)) << r.what;
  }
}

}  // namespace
}  // namespace corvex
