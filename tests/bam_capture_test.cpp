// Per-site capture on small SAM fixtures written as text: the bases each
// entry counts, the scan's region filter, the site summary and its messages.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "bam_capture.hpp"
#include "bam_evidence.hpp"
#include "candidates.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::run_corvex;
using test::run_shell;
using test::sam_record;
using test::temp_dir;
using test::variant_at;
using test::write_file;

// Checks how bases are counted at a site on three levels: pile-up runs over SAM text, the region
// cursor against bed_overlap on random intervals, and CX_init_snv fed with hand-made tallies.
// run_pileup writes its inputs, calls CX_mpileup_init and then mpileup, and hands back the
// run_state, from which a test reads both the variants' counts and the read table. summary_fixture
// takes a shorter path: it loads sites with bed_read, and the test calls CX_init_snv itself. Both
// set STR before counts are filled in, because it decides which tally a variant shows.
const std::string sam_header = std::string("@HD\tVN:1.6\tSO:coordinate\n") + test::small_ref_sq;

// Members are destroyed in reverse order, so the run_state goes before the directory that holds
// its input files. It lives on the heap and is returned whole, which keeps the tables valid while
// a test reads them.
struct pileup_run {
  temp_dir dir;
  std::unique_ptr<run_state> rs = std::make_unique<run_state>();
};

// Runs the pile-up stages in process over one SAM text.
std::unique_ptr<pileup_run> run_pileup(const std::string& records, const std::string& candidates, bool with_ref,
                                       int PAIR, int STR) {
  auto r = std::make_unique<pileup_run>();
  write_file(r->dir / "ref.fa", test::small_ref_fa);
  write_file(r->dir / "cand.txt", candidates);
  write_file(r->dir / "in.sam", sam_header + records);
  run_state& rs = *r->rs;
  rs.PAIR = PAIR;
  rs.STR = STR;
  rs.settings.positions = r->dir / "cand.txt";
  // Without this path no reference base is at hand: an '=' in a read then stays unresolved, is
  // recorded as N and adds to no count.
  if (with_ref) rs.settings.fasta_ref = r->dir / "ref.fa";
  pileup_config_t conf;
  CX_mpileup_init(rs, conf);
  // What mpileup writes to standard error is captured and dropped, to keep the test log readable.
  testing::internal::CaptureStderr();
  mpileup(rs, conf, {r->dir / "in.sam"});
  testing::internal::GetCapturedStderr();
  return r;
}

using counts = std::array<uint32_t, 4>;
// Copies the counts, in the order A, C, G, T, into a std::array, which EXPECT_EQ compares element
// by element.
counts acgt(const snv_t& v) { return {v.ACGT[0], v.ACGT[1], v.ACGT[2], v.ACGT[3]}; }

// name, strand, bases in order.
using observed = std::vector<std::tuple<std::string, char, std::string>>;
// Gives one tuple per read in the order visit yields them, which the case with reads "b" and "a"
// relies on. Mates share a name and end up in one read, so two C's over the site come out as "CC".
observed observations(const read_table& reads) {
  observed out;
  reads.visit([&](const read_t& r) {
    std::string bases;
    for (const auto& a : r.alleles) {
      // The candidate list has its sites at coordinate 10 alone, so an allele stored with another
      // coordinate means the region filter or the position arithmetic went wrong.
      EXPECT_EQ(10u, a.coor);
      bases += a.base;
    }
    out.emplace_back(std::string(r.name), r.strand, bases);
  });
  return out;
}

// Under STR 1 the '+' variant shows the forward-fragment counts and the '-'
// variant the reverse-fragment counts.
const char both_strands_at_10[] = "chr1\t9\t10\tg1\t0\t+\nchr1\t9\t10\tg1\t0\t-\n";

// Each read is placed so that one known base falls on coordinate 10. A read starting at 5 with
// CIGAR 10M has it at offset 10 - 5 = 5, so "CCCCCACCCC" gives A. The other bases differ from it,
// so an offset wrong by one shows up as a wrong count.
TEST(Capture, OrientationBasesAndSkippedEntries) {
  const int P1 = BAM_FPAIRED | BAM_FPROPER_PAIR;
  // clang-format off
  struct {
    const char* what;
    // The indel cases pin down which side matters. With start 6, 5M1I4M puts coordinate 10 on the
    // last base before the insertion and the entry is skipped, as it is before a deletion. 4M1I5M
    // puts it on the first base after the insertion, and C, not the inserted G, is counted.
    std::string records;
    // With 1, a first mate keeps its own strand and other records get the opposite one, so an
    // unpaired forward record lands on '-'. With 0 the record's own strand is used whatever its
    // mate flags.
    int PAIR;
    bool with_ref;
    counts fwd, rev;
    // The read table can hold more than the counts: an R, or an '=' that could not be resolved, is
    // listed here while fwd and rev stay zero. A plain N, a gap or a record without sequence
    // leaves no read at all.
    observed obs;
  } cases[] = {
      {"first mate on reverse", sam_record("r", P1 | BAM_FREAD1 | BAM_FREVERSE, 5, "10M", "CCCCCACCCC"), 1, true,
       {0, 0, 0, 0}, {1, 0, 0, 0}, {{"r", '-', "A"}}},
      {"second mate on reverse", sam_record("r", P1 | BAM_FREAD2 | BAM_FREVERSE, 5, "10M", "AAAAACAAAA"), 1, true,
       {0, 1, 0, 0}, {0, 0, 0, 0}, {{"r", '+', "C"}}},
      {"second mate on forward", sam_record("r", P1 | BAM_FREAD2, 5, "10M", "AAAAACAAAA"), 1, true, {0, 0, 0, 0},
       {0, 1, 0, 0}, {{"r", '-', "C"}}},
      {"single-end mode, second mate forward", sam_record("r", P1 | BAM_FREAD2, 5, "10M", "AAAAATAAAA"), 0, true,
       {0, 0, 0, 1}, {0, 0, 0, 0}, {{"r", '+', "T"}}},
      {"single-end mode, reverse", sam_record("r", BAM_FREVERSE, 5, "10M", "AAAAATAAAA"), 0, true, {0, 0, 0, 0},
       {0, 0, 0, 1}, {{"r", '-', "T"}}},
      {"paired mode, unpaired forward record", sam_record("r", 0, 5, "10M", "AAAAATAAAA"), 1, true, {0, 0, 0, 0},
       {0, 0, 0, 1}, {{"r", '-', "T"}}},
      {"= over a lower-case reference g", sam_record("r", P1 | BAM_FREAD1, 5, "10M", "AAAAA=AAAA"), 1, true,
       {0, 0, 1, 0}, {0, 0, 0, 0}, {{"r", '+', "G"}}},
      {"= on a reverse fragment", sam_record("r", P1 | BAM_FREAD1 | BAM_FREVERSE, 5, "10M", "AAAAA=AAAA"), 1, true,
       {0, 0, 0, 0}, {0, 0, 1, 0}, {{"r", '-', "G"}}},
      {"= without a reference", sam_record("r", P1 | BAM_FREAD1, 5, "10M", "AAAAA=AAAA"), 1, false, {0, 0, 0, 0},
       {0, 0, 0, 0}, {{"r", '+', "N"}}},
      {"ambiguity code", sam_record("r", P1 | BAM_FREAD1, 5, "10M", "AAAAARAAAA"), 1, true, {0, 0, 0, 0},
       {0, 0, 0, 0}, {{"r", '+', "R"}}},
      {"N", sam_record("r", P1 | BAM_FREAD1, 5, "10M", "AAAAANAAAA"), 1, true, {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
      {"deletion over the site", sam_record("r", P1 | BAM_FREAD1, 5, "4M2D4M", "AAAAAAAA"), 1, true, {0, 0, 0, 0},
       {0, 0, 0, 0}, {}},
      {"reference skip over the site", sam_record("r", P1 | BAM_FREAD1, 5, "4M3N4M", "AAAAAAAA"), 1, true, {0, 0, 0, 0},
       {0, 0, 0, 0}, {}},
      {"insertion right after the base", sam_record("r", P1 | BAM_FREAD1, 6, "5M1I4M", "AAAACAAAAA"), 1, true,
       {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
      {"deletion right after the base", sam_record("r", P1 | BAM_FREAD1, 6, "5M1D4M", "AAAACAAAA"), 1, true,
       {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
      {"insertion right before the base", sam_record("r", P1 | BAM_FREAD1, 6, "4M1I5M", "AAAAGCAAAA"), 1, true,
       {0, 1, 0, 0}, {0, 0, 0, 0}, {{"r", '+', "C"}}},
      {"both mates over the site",
       sam_record("r", P1 | BAM_FREAD1, 5, "10M", "AAAAACAAAA") +
           sam_record("r", P1 | BAM_FREAD2 | BAM_FREVERSE, 8, "10M", "AACAAAAAAA"),
       1, true, {0, 2, 0, 0}, {0, 0, 0, 0}, {{"r", '+', "CC"}}},
      // Secondary and supplementary records often carry no sequence; the
      // entry must not read a base from beyond it.
      {"no sequence (SEQ *)", sam_record("r", P1 | BAM_FREAD1, 5, "10M", "*"), 1, true, {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
      {"no sequence beside a mate with one",
       sam_record("r", P1 | BAM_FREAD1 | BAM_FSUPPLEMENTARY, 5, "10M", "*") +
           sam_record("r", P1 | BAM_FREAD2 | BAM_FREVERSE, 8, "10M", "AACAAAAAAA"),
       1, true, {0, 1, 0, 0}, {0, 0, 0, 0}, {{"r", '+', "C"}}},
      {"two reads, first-seen order",
       sam_record("b", P1 | BAM_FREAD2, 4, "10M", "AAAAAATAAA") +
           sam_record("a", P1 | BAM_FREAD1, 5, "10M", "AAAAAGAAAA"),
       1, true,
       {0, 0, 1, 0}, {0, 0, 0, 1}, {{"b", '-', "T"}, {"a", '+', "G"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_pileup(c.records, both_strands_at_10, c.with_ref, c.PAIR, 1);
    EXPECT_EQ(c.fwd, acgt(variant_at(*r->rs, "chr1", 10, '+')));
    EXPECT_EQ(c.rev, acgt(variant_at(*r->rs, "chr1", 10, '-')));
    EXPECT_EQ(c.obs, observations(r->rs->reads));
  }
}

// The read filter on its own, through the callback the engine calls.
// The scan's region filter must answer exactly as the region index does, for
// single positions and for read spans.
TEST(RegionCursor, AgreesWithTheRegionIndexOverAScan) {
  // A fixed seed gives the same intervals and queries on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  region_index_t idx;
  for (uint32_t chr = 0; chr < 3; ++chr)
    for (int i = 0; i < 300; ++i) {
      const auto b = static_cast<uint32_t>(rng() % 100000);
      // About a quarter of the intervals may be up to 4999 long and the rest are 0 to 2, which
      // mixes empty, tiny and widely overlapping intervals in one index.
      const auto len = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 5000 : rng() % 3);
      idx.add(chr, b, b + len);
    }
  bed_index(idx);
  // A span of 1 makes the random part zero, so end is p + 1 and single positions are asked. 400
  // gives spans of 1 to 400, like reads.
  for (const int max_span : {1, 400}) {
    region_cursor cursor(idx);
    size_t hits = 0, asked = 0;
    // The list comes back to chromosomes 2 and 0 after leaving them, so one cursor must restart at
    // low positions there and not carry on from where it stopped.
    for (uint32_t chr : {0u, 2u, 1u, 7u, 2u, no_id, 0u}) {  // chromosomes without intervals answer 0
      // Starts never go down within a chromosome but may repeat, as a step can be 0. The scan runs
      // past the last possible interval end, 99999 + 4999, so the cursor is also asked after its
      // intervals are used up.
      for (int32_t p = static_cast<int32_t>(rng() % 50); p < 110000; p += static_cast<int32_t>(rng() % 40)) {
        const int32_t end = p + 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(max_span));
        const bool want = bed_overlap(idx, chr, p, end) != 0;
        ASSERT_EQ(want, cursor.covers(chr, p, end)) << chr << ":" << p << "-" << end;
        hits += want;
        ++asked;
      }
    }
    // Guards against an empty agreement: if both sides answered no nearly everywhere, the
    // comparisons above would pass without showing anything.
    EXPECT_GT(hits, asked / 10);
  }
}

// A run_state holding sites at chr1:100 ('+', '-', '#') and chr1:200 ('+').
struct summary_fixture {
  temp_dir dir;
  run_state rs;
  uint32_t chr1 = 0;
  explicit summary_fixture(int STR) {
    // The list has a 0-based start and an end equal to the coordinate, so "99 100" is the site at
    // 100. Three strands there share one site.
    write_file(dir / "c.txt",
               "chr1\t99\t100\tg\t0\t+\nchr1\t99\t100\tg\t0\t-\nchr1\t99\t100\tg\t0\t#\nchr1\t199\t200\tg\t0\t+\n");
    bed_read(rs, dir / "c.txt");
    rs.STR = STR;
    chr1 = rs.chroms.find("chr1");
  }
  // Both the lookup and the variant are dereferenced unchecked, so ask just for what the
  // constructor loaded: at 200 that is '+' alone.
  const snv_t& v(char strand, uint32_t coor = 100) { return *rs.snvs.lookup(chr1, coor)->variant(strand); }
};

// Keeps total equal to fwd plus rev for each base, so a tally is consistent whichever part the
// strand mode picks.
base_tally_t tally_of(counts fwd, counts rev) {
  base_tally_t t;
  for (size_t i = 0; i < 4; ++i) {
    t.fwd[i] = fwd[i];
    t.rev[i] = rev[i];
    t.total[i] = fwd[i] + rev[i];
  }
  return t;
}

// STR is 0 here, so both strands show the totals. The major base is taken from all four counts,
// but the type pairs the reference with the most frequent other base. For reference A and counts
// 3, 1, 4, 1 the major base is G with 4 of 9, and the type is "AG" on '+' and its complement "TC"
// on '-'.
TEST(SiteSummary, MajorBaseTotalsAndTypes) {
  struct {
    const char* what;
    char ref;
    counts total;
    char majorB;
    uint32_t majorN, totN;
    float majorR;
    const char* type_plus;
    const char* type_minus;
  } cases[] = {
      {"tie goes to the earlier base", 'A', {0, 5, 5, 0}, 'C', 5, 10, 0.5f, "AC", "TG"},
      {"reference T, C the other base", 'T', {0, 2, 0, 8}, 'T', 8, 10, 0.8f, "TC", "AG"},
      {"only reference reads: first other base", 'A', {9, 0, 0, 0}, 'A', 9, 9, 1.0f, "AC", "TG"},
      {"reference A, G most other", 'A', {3, 1, 4, 1}, 'G', 4, 9, 4.0f / 9.0f, "AG", "TC"},
      {"reference N compares all four", 'N', {1, 0, 0, 2}, 'T', 2, 3, 2.0f / 3.0f, "NT", "NA"},
      {"above 16 bits", 'A', {70000, 1, 0, 0}, 'A', 70000, 70001, 70000.0f / 70001.0f, "AC", "TG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    summary_fixture f(0);
    CX_init_snv(f.rs, f.chr1, 100, tally_of(c.total, {0, 0, 0, 0}), c.ref, 'C', 'T');
    for (char strand : {'+', '-'}) {
      const snv_t& v = f.v(strand);
      EXPECT_EQ(c.total, acgt(v));
      EXPECT_EQ(c.majorB, v.majorB());
      EXPECT_EQ(c.majorN, v.majorN());
      EXPECT_EQ(c.totN, v.totN());
      // Compared exactly, not within a tolerance: counts of this size are exact in a float, so
      // both sides are the same rounded quotient.
      EXPECT_EQ(c.majorR, v.majorR());
      EXPECT_STREQ(strand == '+' ? c.type_plus : c.type_minus, v.type);
      // The reference context stays on the forward strand for every variant.
      EXPECT_EQ(c.ref, v.refB);
      EXPECT_EQ('C', v.upB);
      EXPECT_EQ('T', v.downB);
    }
    EXPECT_EQ(0u, f.v('+', 200).totN());  // another site is left alone
  }
}

// An empty tally must not divide by zero: the ratio is 0 and the major base N. The reference
// context is still filled in.
TEST(SiteSummary, AllZeroKeepsTheTypeAndResetsTheMajorBase) {
  summary_fixture f(0);
  CX_init_snv(f.rs, f.chr1, 100, tally_of({0, 0, 0, 0}, {0, 0, 0, 0}), 'G', 'A', 'C');
  EXPECT_EQ('N', f.v('+').majorB());
  EXPECT_EQ(0u, f.v('+').majorN());
  EXPECT_EQ(0.0f, f.v('+').majorR());
  EXPECT_STREQ("", f.v('+').type);
  EXPECT_EQ('G', f.v('+').refB);
  // Totals become A 1 and G 3. G is the reference, so A is the most frequent other base and the
  // type turns into "GA"; the empty tally that follows clears the counts but not this type.
  CX_init_snv(f.rs, f.chr1, 100, tally_of({0, 0, 3, 0}, {1, 0, 0, 0}), 'G', 'A', 'C');
  CX_init_snv(f.rs, f.chr1, 100, tally_of({0, 0, 0, 0}, {0, 0, 0, 0}), 'G', 'A', 'C');
  EXPECT_EQ('N', f.v('+').majorB());
  EXPECT_EQ(0u, f.v('+').totN());
  EXPECT_EQ(0.0f, f.v('+').majorR());
  EXPECT_STREQ("GA", f.v('+').type);  // the earlier type stays
}

// Mode 0 gives both strands the sum, 1 gives each its own fragments, and 2 swaps them; 5 acts like
// 2. With forward A 3 and reverse G 4, '+' shows the A's under 1 and the G's under 2. The '#'
// variant shows the sum in each mode tried.
TEST(SiteSummary, StrandModeChoosesTheCounts) {
  const counts fwd = {3, 0, 0, 0}, rev = {0, 0, 4, 0}, both = {3, 0, 4, 0};
  struct {
    int STR;
    counts plus, minus;
  } cases[] = {{0, both, both}, {1, fwd, rev}, {2, rev, fwd}, {5, rev, fwd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.STR);
    summary_fixture f(c.STR);
    CX_init_snv(f.rs, f.chr1, 100, tally_of(fwd, rev), 'A', 'N', 'N');
    EXPECT_EQ(c.plus, acgt(f.v('+')));
    EXPECT_EQ(c.minus, acgt(f.v('-')));
    EXPECT_EQ(both, acgt(f.v('#')));
  }
}

TEST(SiteSummary, PositionWithoutSiteIsReportedOnStandardError) {
  summary_fixture f(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // 101 is next to a loaded site, so a lookup that took the nearest one would change the counts at
  // 100. The call returns normally after its message.
  CX_init_snv(f.rs, f.chr1, 101, tally_of({1, 0, 0, 0}, {0, 0, 0, 0}), 'A', 'N', 'N');
  EXPECT_EQ("error : Can't find the snv!\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, f.v('+').totN());
}

}  // namespace
}  // namespace corvex
