// The read callback on a small SAM fixture: which records it accepts and
// which it passes over, in file order.
#include "bam_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bam_evidence.hpp"
#include "bam_open.hpp"
#include "error.hpp"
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

// A BAM file written record by record from SAM lines, each record changed by
// patch first when given (to write what sam_parse1 refuses).
void write_bam(const std::string& path, const std::string& header, const std::vector<std::string>& lines,
               const std::function<void(size_t, bam1_t*)>& patch = nullptr) {
  hts_file_ptr out(hts_open(path.c_str(), "wb"));
  ASSERT_TRUE(out);
  sam_hdr_ptr h(sam_hdr_parse(header.size(), header.c_str()));
  ASSERT_TRUE(h);
  ASSERT_EQ(sam_hdr_write(out.get(), h.get()), 0);
  bam1_ptr b(bam_init1());
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string line = lines[k];  // sam_parse1 cuts its text in place
    kstring_t text{line.size(), line.size() + 1, line.data()};
    ASSERT_GE(sam_parse1(&text, h.get(), b.get()), 0) << lines[k];
    if (patch) patch(k, b.get());
    ASSERT_GE(sam_write1(out.get(), h.get(), b.get()), 0) << lines[k];
  }
}

// A file through the read callback: the records it accepts (name, start,
// end) and its counts, then how it ended; the failure's message, if any.
std::string callback_reading(const run_state& rs, const pileup_config_t& conf, const std::string& path) {
  hts_file_ptr fp(hts_open(path.c_str(), "r"));
  sam_hdr_ptr h(sam_hdr_read(fp.get()));
  const std::vector<uint32_t> ids = candidate_ids(rs, h.get());
  std::vector<pileup_input_t> inputs;
  inputs.emplace_back(path, fp.get(), h.get(), conf, ids);
  pileup_input_t& in = inputs[0];
  bam1_ptr b(bam_init1());
  std::string out;
  int ret;
  while ((ret = mplp_func(&in, b.get())) >= 0)
    out +=
        std::string(bam_get_qname(b.get())) + " " + std::to_string(b->core.pos) + "-" + std::to_string(in.end) + "\n";
  const pileup_reads_t& r = in.reads;
  out += "mapped " + std::to_string(r.mapped) + ", paired " + std::to_string(r.paired) + ", accepted " +
         std::to_string(r.accepted) + ", supplementary " + std::to_string(r.supplementary);
  for (int k = 0; k < skip_reasons; ++k)
    out += std::string(", ") + skip_reason_names[k] + " " + std::to_string(r.skipped[k]);
  out += "\nended " + std::to_string(ret > -2 ? ret : -2);
  if (ret < -1) try {
      scan_failure(inputs);
    } catch (const fatal_error& e) {
      out += ": " + e.message;
    }
  return out;
}

// Records of every kind the filter tells apart, over many blocks of a BAM
// file: flags, mapping qualities, no sequence, CIGARs of soft clips, introns
// (one long enough to reach a site from far off), deletions and insertions,
// a read clipped whole, names of every length, unmapped records placed and
// not. The BAM file, whose left-out records are passed over where they lie
// in its blocks, reads as the same records in SAM, read by sam_read1 one by
// one, under the filters given and not.
TEST(ReadFilter, PassesOverInTheBlockAsSamRead1Reads) {
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:300000\n@SQ\tSN:chr2\tLN:100000\n";
  const std::vector<std::pair<std::string, int64_t>> chroms = {{"chr1", 300000}, {"chr2", 100000}};
  const int flags[] = {0,
                       BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREAD1,
                       BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREAD2 | BAM_FREVERSE,
                       BAM_FPAIRED | BAM_FREAD1,
                       BAM_FSECONDARY,
                       BAM_FQCFAIL,
                       BAM_FDUP,
                       BAM_FSUPPLEMENTARY,
                       BAM_FUNMAP};
  const char* const cigars[] = {"50M", "20M300N30M", "10S40M", "5M2D45M", "45M5I", "50S", "25M40000N25M", "50M"};
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  for (const auto& [chr, len] : chroms)
    for (const int64_t pos : test::sorted_random_starts(rng, 4000, 1, len - 50000)) {
      const int flag = flags[rng() % (sizeof flags / sizeof flags[0])];
      const bool unmapped = flag & BAM_FUNMAP;
      const std::string name = "r" + std::to_string(lines.size()) + std::string(rng() % 40, 'x');
      const std::string seq = rng() % 12 == 0 ? "*" : test::random_bases(rng, 50);
      const std::string cigar = unmapped ? "*" : cigars[rng() % (sizeof cigars / sizeof cigars[0])];
      const std::string mate = flag & BAM_FPAIRED ? "=\t" + std::to_string(pos + 200) : "*\t0";
      lines.push_back(name + "\t" + std::to_string(flag) + "\t" + chr + "\t" + std::to_string(pos) + "\t" +
                      (rng() % 8 == 0 ? "0" : "60") + "\t" + cigar + "\t" + mate + "\t0\t" + seq + "\t*" +
                      (rng() % 2 ? "\tNM:i:0\tMD:Z:50" : ""));
    }
  const std::string cg_tag = "\tCG:B:I,400,960003,400";
  // CIGARs too long for the record, kept in a CG tag: the record holds a stand-in "<length>S<reach>N", here
  // one that reaches no site, for a true CIGAR of 25M60000N25M that reaches the site at chr1:70001.
  for (int k = 0; k < 3; ++k)
    lines.insert(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return std::stol(test::split(l, '\t')[3]) > 30000; }),
        "cg" + std::to_string(k) + "\t0\tchr1\t30000\t60\t50S10N\t*\t0\t0\t" + std::string(50, 'C') + "\t*" + cg_tag);
  for (int k = 0; k < 30; ++k) lines.push_back("u" + std::to_string(k) + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*");
  temp_dir dir;
  std::string sites;
  for (const int64_t at : {1000, 70000, 70001, 150000, 249000})
    sites += "chr1\t" + std::to_string(at) + "\t" + std::to_string(at + 1) + "\tg1\t0\t+\n";
  sites += "chr2\t30000\t30001\tg2\t0\t+\n";
  write_file(dir / "cand.txt", sites);
  std::string sam = header;
  for (const std::string& l : lines) sam += l + "\n";
  write_file(dir / "in.sam", sam);
  // sam_parse1 takes the true CIGAR out of the tag at once: the BAM file gets the stand-in and the tag after it.
  std::vector<std::string> bam_lines = lines;
  for (std::string& l : bam_lines)
    if (const size_t at = l.find(cg_tag); at != std::string::npos) l.erase(at);
  write_bam(dir / "in.bam", header, bam_lines, [](size_t, bam1_t* b) {
    const uint32_t cigar[] = {bam_cigar_gen(25, BAM_CMATCH), bam_cigar_gen(60000, BAM_CREF_SKIP),
                              bam_cigar_gen(25, BAM_CMATCH)};
    if (bam_get_qname(b)[0] == 'c') {
      ASSERT_EQ(bam_aux_update_array(b, "CG", 'I', 3, const_cast<uint32_t*>(cigar)), 0);
    }
  });
  for (const bool filters : {false, true}) {
    run_state rs;
    rs.settings.positions = dir / "cand.txt";
    pileup_config_t conf;
    CX_mpileup_init(rs, conf);
    if (filters) {
      conf.min_mq = 30;
      conf.flags |= pileup_config_t::skip_improper_pairs;
    }
    const std::string bam = callback_reading(rs, conf, dir / "in.bam");
    EXPECT_EQ(bam, callback_reading(rs, conf, dir / "in.sam")) << (filters ? "with filters" : "");
    // Most records lie far from the sites, and some reach them.
    const auto count_of = [&](const std::string& label) {
      return std::stoul(bam.substr(bam.find(label + " ") + label.size() + 1));
    };
    EXPECT_GT(count_of("outside_candidates"), 3000u);
    EXPECT_GT(count_of("accepted"), 100u);
    EXPECT_NE(bam.find("cg1 29999-90049"), std::string::npos);
  }
}

// A record the filter would leave out that sam_read1 refuses, or that is out
// of order, fails the reading as it does when it is read: its CIGAR and
// sequence of different lengths, its tid or its mate's past the header, its
// start before the last one's (a left-out record, whose start the message
// names).
TEST(ReadFilter, ABadRecordInTheBlockFailsTheReadingAsWhenRead) {
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:30000\n";
  std::vector<std::string> lines;
  for (int k = 0; k < 200; ++k)
    lines.push_back("r" + std::to_string(k) + "\t0\tchr1\t" + std::to_string(100 + 50 * k) + "\t60\t20M\t*\t0\t0\t" +
                    std::string(20, 'A') + "\t*");
  struct row {
    const char* what;
    std::function<void(bam1_t*)> patch;  // of record 150, which covers no site
    const char* message;
  };
  const row rows[] = {
      {"CIGAR longer than the sequence", [](bam1_t* b) { bam_get_cigar(b)[0] = bam_cigar_gen(22, BAM_CMATCH); },
       "error reading"},
      {"tid past the header", [](bam1_t* b) { b->core.tid = 1; }, "error reading"},
      {"mate's tid past the header", [](bam1_t* b) { b->core.mtid = 3; }, "error reading"},
      {"start before the last one's", [](bam1_t* b) { b->core.pos = 7000; },
       "a record at chr1:7001 follows one at chr1:7550"},
  };
  temp_dir dir;
  write_file(dir / "cand.txt", "chr1\t110\t111\tg1\t0\t+\n");
  for (const row& r : rows) {
    write_bam(dir / "bad.bam", header, lines, [&](size_t k, bam1_t* b) {
      if (k == 150) r.patch(b);
    });
    run_state rs;
    rs.settings.positions = dir / "cand.txt";
    pileup_config_t conf;
    CX_mpileup_init(rs, conf);
    const std::string got = callback_reading(rs, conf, dir / "bad.bam");
    EXPECT_NE(got.find("ended -2: "), std::string::npos) << r.what << "\n" << got.substr(0, 200);
    EXPECT_NE(got.find(r.message), std::string::npos) << r.what << "\n" << got;
    EXPECT_EQ(got.find("r150"), std::string::npos) << r.what;
  }
}

}  // namespace
}  // namespace corvex
