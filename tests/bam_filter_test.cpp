// The read callback on a small SAM fixture: which records it accepts and
// which it passes over, in file order.
#include "bam_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bam_evidence.hpp"
#include "bam_open.hpp"
#include "fixtures.hpp"
#include "hts.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::sam_record;
using test::temp_dir;
using test::write_file;

const std::string sam_header = std::string("@HD\tVN:1.6\tSO:coordinate\n") + test::small_ref_sq;
const char both_strands_at_10[] = "chr1\t9\t10\tg1\t0\t+\nchr1\t9\t10\tg1\t0\t-\n";

TEST(ReadFilter, AcceptsAndPassesOver) {
  const int P1 = BAM_FPAIRED | BAM_FPROPER_PAIR;
  // clang-format off
  const std::string records = sam_record("mq0", 0, 5, "10M", "AAAAAAAAAA", "chr1", 0) +
                              sam_record("secondary", BAM_FSECONDARY, 5, "10M", "AAAAAAAAAA") +
                              sam_record("qcfail", BAM_FQCFAIL, 5, "10M", "AAAAAAAAAA") +
                              sam_record("duplicate", BAM_FDUP, 5, "10M", "AAAAAAAAAA") +
                              sam_record("unmapped", BAM_FUNMAP, 5, "*", "AAAAAAAAAA") +
                              sam_record("supplementary", BAM_FSUPPLEMENTARY, 5, "10M", "AAAAAAAAAA") +
                              sam_record("proper-only-bit", BAM_FPROPER_PAIR, 5, "10M", "AAAAAAAAAA") +
                              sam_record("improper", BAM_FPAIRED | BAM_FREAD1, 5, "10M", "AAAAAAAAAA") +
                              sam_record("spliced", P1 | BAM_FREAD1, 5, "4M3N4M", "AAAAAAAA") +
                              sam_record("left-of-site", P1 | BAM_FREAD1, 5, "4M", "AAAA") +
                              sam_record("ends-at-site", P1 | BAM_FREAD1, 7, "4M", "AAAA") +
                              sam_record("no-sequence", P1 | BAM_FREAD1 | BAM_FSUPPLEMENTARY, 7, "10M", "*") +
                              sam_record("right-of-site", P1 | BAM_FREAD1, 11, "4M", "AAAA") +
                              sam_record("other-chromosome", P1 | BAM_FREAD1, 5, "10M", "AAAAAAAAAA", "chr2");
  // clang-format on
  temp_dir dir;
  write_file(dir / "cand.txt", both_strands_at_10);
  write_file(dir / "in.sam", sam_header + records);
  write_file(dir / "empty.sam", sam_header);
  run_state rs;
  rs.settings.positions = dir / "cand.txt";
  pileup_config_t conf;
  CX_mpileup_init(rs, conf);

  auto accepted = [&](const std::string& path) {
    hts_file_ptr fp(hts_open(path.c_str(), "r"));
    sam_hdr_ptr h(sam_hdr_read(fp.get()));
    const std::vector<uint32_t> ids = candidate_ids(rs, h.get());
    pileup_input_t in(path, fp.get(), h.get(), conf, ids);
    bam1_ptr b(bam_init1());
    std::vector<std::string> names;
    int ret;
    while ((ret = mplp_func(&in, b.get())) >= 0) names.emplace_back(bam_get_qname(b.get()));
    EXPECT_EQ(-1, ret);
    return names;
  };
  EXPECT_EQ((std::vector<std::string>{"mq0", "supplementary", "proper-only-bit", "spliced", "ends-at-site"}),
            accepted(dir / "in.sam"));
  EXPECT_TRUE(accepted(dir / "empty.sam").empty());
}

// A reading through an iterator the input owns gives the records over its
// region, and only those count; a second reading of the file, whole, counts
// afresh, and the counts of both add up.
TEST(OracleReadFilter, ReadsThroughTheIteratorItOwnsAndCountsEachReading) {
  if (!test::have_programs({"samtools"})) GTEST_SKIP() << "samtools is not installed";
  std::string records;
  for (int pos = 0; pos < 20; ++pos) records += sam_record("r" + std::to_string(pos), 0, pos + 1, "5M", "AAAAA");
  temp_dir dir;
  write_file(dir / "cand.txt", "chr1\t0\t30\tg1\t0\t+\n");
  write_file(dir / "in.sam", sam_header + records);
  const std::string bam = dir / "in.bam";
  ASSERT_EQ(test::run_shell("samtools view -b -o " + bam + " " + (dir / "in.sam") + " && samtools index " + bam).status,
            0);
  run_state rs;
  rs.settings.positions = dir / "cand.txt";
  pileup_config_t conf;
  CX_mpileup_init(rs, conf);
  hts_file_ptr fp(hts_open(bam.c_str(), "r"));
  sam_hdr_ptr h(sam_hdr_read(fp.get()));
  const std::vector<uint32_t> ids = candidate_ids(rs, h.get());
  pileup_input_t in(bam, fp.get(), h.get(), conf, ids);
  const auto names = [&] {
    bam1_ptr b(bam_init1());
    std::string out;
    int ret;
    while ((ret = mplp_func(&in, b.get())) >= 0) out += std::string(bam_get_qname(b.get())) + " ";
    EXPECT_EQ(-1, ret);
    return out;
  };
  hts_idx_ptr idx(sam_index_load(fp.get(), bam.c_str()));
  ASSERT_TRUE(idx);
  hts_itr_ptr itr(sam_itr_querys(idx.get(), h.get(), "chr1:13-15"));  // 0-based 12 to 14
  ASSERT_TRUE(itr);
  in.read_through(std::move(itr), std::move(idx));
  ASSERT_NE(in.iterator(), nullptr);
  EXPECT_EQ("r8 r9 r10 r11 r12 r13 r14 ", names());
  EXPECT_EQ(7u, in.reads.accepted);
  in.read_whole();
  EXPECT_EQ(in.iterator(), nullptr);

  pileup_reads_t both = in.reads;
  hts_file_ptr again(hts_open(bam.c_str(), "r"));
  sam_hdr_ptr h2(sam_hdr_read(again.get()));
  pileup_input_t whole(bam, again.get(), h2.get(), conf, ids);
  bam1_ptr b(bam_init1());
  while (mplp_func(&whole, b.get()) >= 0) {
  }
  EXPECT_EQ(20u, whole.reads.accepted);
  EXPECT_EQ(20u, whole.reads.mapped);
  both.add_counts(whole.reads);
  EXPECT_EQ(27u, both.accepted);
  EXPECT_EQ(27u, both.mapped);
}

}  // namespace
}  // namespace corvex
