// The reading of jsam files (stretches cut the quick way, found on threads,
// recorded in parts of the read table) against the line-by-line reference
// path (each line cut by CX_jsam_parse_line, its blocks read the general
// way, its sites walked in the candidate bins and recorded at once by
// CX_jsam_align_add and CX_jsam_read_add): the same variant counts, strand
// evidence, line counts, read table drain and messages, on the bundled
// example and on generated lines of every kind.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "candidates.hpp"
#include "fixtures.hpp"
#include "jsam.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::read_file;
using test::run_shell;
using test::temp_dir;
using test::write_file;

struct settings_t {
  int32_t PAIR, STR;
  bool skip_supplementary;
};

// What a jsam reading left: the messages, the line counts, the strand
// evidence, every variant's counts and summary, then the read table drained.
struct reading {
  std::string err, tables;
};

std::string left_in(run_state& rs, const jsam_line_counts& c) {
  std::ostringstream out;
  out << "decoded " << c.decoded << " short " << c.short_lines << " short names " << c.short_names << " supplementary "
      << c.supplementary << " skipped " << c.skipped_supplementary << "\nevidence " << rs.evidence.sense << "/"
      << rs.evidence.antisense << "\n";
  for (const site_t& site : rs.snvs)
    for (const snv_t& v : site.variants)
      out << site.chr << ':' << site.coor << v.strand << ' ' << v.ACGT[0] << ',' << v.ACGT[1] << ',' << v.ACGT[2] << ','
          << v.ACGT[3] << ' ' << v.majorN() << '/' << v.totN() << ' ' << std::string(v.type, strnlen(v.type, 3))
          << '\n';
  rs.reads.drain([&](const read_t& r) {
    out << r.name << ' ' << r.strand << ' ' << r.chr << ':';
    for (const read_allele_t& a : r.alleles) out << ' ' << a.chr << '/' << a.coor << '=' << static_cast<int>(a.base);
    out << '\n';
  });
  return out.str();
}

void prepare(run_state& rs, const std::string& sites, const settings_t& s, int threads) {
  rs.PAIR = s.PAIR;
  rs.STR = s.STR;
  rs.settings.skip_supplementary = s.skip_supplementary;
  rs.settings.threads = threads;
  rs.settings.jsam_stretch_bytes = threads > 0 ? 4096 : size_t{1} << 20;
  bed_read(rs, sites);
}

reading the_normal_way(const std::string& sites, const std::string& jsam, const settings_t& s, int threads) {
  run_state rs;
  prepare(rs, sites, s, threads);
  reading r;
  jsam_line_counts counts;
  testing::internal::CaptureStderr();
  {
    jsam_decoder d(rs);
    d.CX_jsam_file_read(jsam);
    counts = d.totals.counts;
  }
  CX_jsam_snv_final(rs, demo_dir + "/ref.fa");
  r.err = testing::internal::GetCapturedStderr();
  r.tables = left_in(rs, counts);
  return r;
}

reading line_by_line(const std::string& sites, const std::string& jsam, const settings_t& s) {
  run_state rs;
  prepare(rs, sites, s, 0);
  const std::string text = read_file(jsam);
  reading r;
  jsam_line_counts counts;
  testing::internal::CaptureStderr();
  {
    jsam_decoder d(rs);
    d.CX_jsam_lines_add(text, jsam);
    counts = d.totals.counts;
  }
  CX_jsam_snv_final(rs, demo_dir + "/ref.fa");
  r.err = testing::internal::GetCapturedStderr();
  r.tables = left_in(rs, counts);
  return r;
}

void expect_both_paths_agree(const std::string& sites, const std::string& jsam, size_t min_tables) {
  const settings_t settings[] = {{1, 0, false}, {1, 1, false}, {1, 2, true}, {0, 1, false}, {0, 2, true}};
  for (const settings_t& s : settings) {
    SCOPED_TRACE(testing::Message() << "-p " << s.PAIR << " -s " << s.STR << (s.skip_supplementary ? " skip" : ""));
    const reading expected = line_by_line(sites, jsam, s);
    EXPECT_GT(expected.tables.size(), min_tables);
    for (const int threads : {0, 3}) {
      const reading got = the_normal_way(sites, jsam, s, threads);
      EXPECT_EQ(expected.err, got.err) << "-@ " << threads;
      EXPECT_TRUE(expected.tables == got.tables) << "-@ " << threads << ": the tables differ";
    }
  }
}

TEST(OracleJsamReference, TheBundledExampleReadsAsLineByLine) {
  temp_dir dir;
  const std::string jsam = dir / "sample.jsam";
  const test::run_result r = run_shell("/usr/bin/python3 " + std::string(CORVEX_SOURCE_DIR) +
                                       "/scripts/bam_to_jsam.py " + demo_dir + "/sample.bam " + jsam);
  ASSERT_EQ(0, r.status) << r.err;
  expect_both_paths_agree(demo_dir + "/candidates.txt", jsam, 100000);
}

// Lines of every kind on the candidates of chr1 and chr2 (sites 2 to 60,
// beside bin edges at 10000 and 20000, on '+', '-' and '#'): spliced across
// bins, soft-clipped (a sequence longer than its blocks), on both strands,
// mates and single reads, reads of one site, reads without a name,
// supplementary alignments, and lines that go wrong: too few fields, short
// names, three-part and bad blocks, sequences shorter than their blocks, no
// sequence, chromosomes without candidates.
TEST(JsamReference, GeneratedLinesReadAsLineByLine) {
  temp_dir dir;
  std::string sites;
  for (const char* chr : {"chr1", "chr2"})
    for (uint32_t c : {2u, 5u, 10u, 30u, 45u, 60u, 9999u, 10000u, 10001u, 19999u, 20000u})
      for (const char* strand : {"+", "-", "#"})
        if ((c + static_cast<unsigned char>(strand[0])) % 3 != 0)
          sites += std::string(chr) + "\t" + std::to_string(c - 1) + "\t" + std::to_string(c) + "\tG" +
                   std::to_string(c % 7) + "\t0\t" + strand + "\n";
  write_file(dir / "sites.bed", sites);

  std::mt19937 rng(5);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto bases = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGTACGTACGTNacgt"[below(17)];
    return s;
  };
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    const uint32_t kind = below(20);
    std::string name = "q" + std::to_string(below(900));
    name += kind == 0 ? "" : kind == 1 ? "/3" : below(2) ? "/1" : "/2";
    if (kind == 2) name = "*/1";
    if (kind == 3) name = "ab";
    const std::string flag = below(2) ? "0" : "16";
    const std::string chr = kind == 4 ? "chrX" : below(4) ? "chr1" : "chr2";
    const std::string sam_flag = kind == 5 ? "2048" : below(2) ? "99" : "147";
    // One to three blocks from a start near a site or a bin edge.
    const uint32_t starts[] = {1, 3, 9, 28, 44, 58, 9990, 9999, 10000, 19995};
    uint32_t at = starts[below(10)] + below(3);
    std::string blocks;
    size_t aligned = 0;
    for (uint32_t b = 0, n = 1 + below(3); b < n; ++b) {
      const uint32_t len = 1 + below(kind == 6 ? 20 : 12);
      blocks += (b ? "," : "") + std::to_string(at) + ":" + std::to_string(at + len - 1);
      aligned += len;
      at += len + below(40);  // the next block after an intron
    }
    if (kind == 7) blocks += ":" + std::to_string(at);  // three parts
    if (kind == 8) blocks = "x" + blocks;               // a bad block
    if (kind == 9) blocks += ",20:10";                  // a bad block after good ones
    size_t seq_len = aligned;
    if (kind == 10) seq_len += 1 + below(20);                 // soft-clipped
    if (kind == 11) seq_len = aligned > 3 ? aligned - 3 : 0;  // shorter than its blocks
    std::string seq = seq_len == 0 ? "A" : bases(seq_len);
    if (kind == 12) seq = "*";
    if (kind == 13) {
      text += name + "\t" + flag + "\t" + chr + "\n";  // too few fields
      continue;
    }
    text += test::jsam_line(name, flag, chr, seq, blocks, 12 + static_cast<int>(below(8)), sam_flag);
  }
  write_file(dir / "a.jsam", text);
  expect_both_paths_agree(dir / "sites.bed", dir / "a.jsam", 5000);
}

}  // namespace
}  // namespace corvex
