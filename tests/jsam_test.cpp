/*
 * Feeds small hand-made inputs to the jsam reader and checks the variant counts, read records and
 * standard error text it leaves against worked-out values. A jsam_run loads a candidate list on
 * construction; its read or read_items then does one reading into its own run_state and repeats it
 * in fresh ones under other thread and stretch settings, which must all agree. The accessors look
 * only at that first state, so a reading has to come before them. Tests of the exit status and
 * standard output start the whole program instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "fixtures.hpp"
#include "jsam.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::jsam_line;
using test::read_file;
using test::temp_dir;
using test::write_file;

// One candidate line: the site's coordinate is the end column.
std::string site(const std::string& chr, uint32_t coor, char strand = '+', int flag = 0,
                 const std::string& gene = "G") {
  // Coordinates count from 1: coor 10 becomes the columns 9 and 10. A coor of 0 would wrap the
  // unsigned subtraction round to 4294967295.
  return chr + "\t" + std::to_string(coor - 1) + "\t" + std::to_string(coor) + "\t" + gene + "\t" +
         std::to_string(flag) + "\t" + strand + "\n";
}

// The chromosome is left out, so two sites with the same coordinate on different chromosomes look
// alike here. The defaulted comparison and PrintTo let googletest compare whole vectors and print
// a mismatch as, say, 150:C.
struct observation {
  uint32_t coor;
  char base;
  bool operator==(const observation&) const = default;
  friend void PrintTo(const observation& o, std::ostream* os) { *os << o.coor << ":" << o.base; }
};

// A run of the jsam reader over one candidate list and one jsam text, with its
// standard error captured.
struct jsam_run {
  // The candidate list has to stay in this folder after construction, because every repeated
  // reading loads it again.
  temp_dir dir;
  run_state rs;
  std::string err;

  // With the defaults, PAIR 1 and STR 0, a base counts for the variants of a site whatever their
  // strand, so tests that are not about strands can ignore it.
  explicit jsam_run(const std::string& candidates, int pair = 1, int str = 0) {
    rs.PAIR = pair;
    rs.STR = str;
    write_file(dir / "sites.bed", candidates);
    bed_read(rs, dir / "sites.bed");
  }
  // Call this once per jsam_run. A second call would add to the counts and records already in rs,
  // while the repeated readings start from nothing, and the comparison between them would fail.
  jsam_run& read(const std::string& jsam, const std::optional<std::string>& ref = std::nullopt) {
    write_file(dir / "a.jsam", jsam);
    return read_items(dir / "a.jsam", ref);
  }
  // Takes a comma-separated list of files and folders, as the program does after -j. The reading
  // into rs sets the expected messages and evidence for the repetitions.
  jsam_run& read_items(const std::string& items, const std::optional<std::string>& ref = std::nullopt) {
    err = read_into(rs, items, ref);
    // Every thread count, and stretches cut anywhere, give the same tables
    // and the same messages.
    const struct {
      // Zero threads, one thread and several are all covered. Stretches of 1, 3 or 5 bytes are far
      // shorter than a line, so the requested cuts fall inside lines, while 1 << 20 bytes holds
      // any input of these tests in one piece.
      int threads;
      size_t stretch;
    } others[] = {{0, 1}, {0, 5}, {1, 1 << 20}, {4, 3}, {4, 64}, {8, 1}, {8, 1000}};
    // Taken before the loop, as text, so that each fresh state is compared with the whole evidence
    // of the first reading and not just with the sites a test happens to look at.
    const std::string expected = test::evidence_text(rs);
    for (const auto& o : others) {
      run_state again;
      again.PAIR = rs.PAIR;
      again.STR = rs.STR;
      again.settings.threads = o.threads;
      again.settings.jsam_stretch_bytes = o.stretch;
      bed_read(again, dir / "sites.bed");
      EXPECT_EQ(err, read_into(again, items, ref)) << "-@ " << o.threads << ", stretches of " << o.stretch;
      EXPECT_EQ(expected, test::evidence_text(again)) << "-@ " << o.threads << ", stretches of " << o.stretch;
    }
    return *this;
  }
  // Static, so the first reading and the repeated ones go through the same capture. Googletest
  // allows one capture of standard error at a time, so each must be collected before the next
  // begins.
  static std::string read_into(run_state& r, const std::string& items, const std::optional<std::string>& ref) {
    testing::internal::CaptureStderr();
    CX_jsam_read(r, items, ref);
    return testing::internal::GetCapturedStderr();
  }
  const snv_t& variant(const std::string& chr, uint32_t coor, char strand = '+') const {
    return test::variant_at(rs, chr, coor, strand);
  }
  // The order is A, C, G, T: a site that received a single C gives {0, 1, 0, 0}.
  std::vector<uint32_t> counts(const std::string& chr, uint32_t coor, char strand = '+') const {
    const snv_t& v = variant(chr, coor, strand);
    return {v.ACGT[0], v.ACGT[1], v.ACGT[2], v.ACGT[3]};
  }
  // A copy of one read record of the table.
  struct read_copy {
    std::string name;
    char strand;
    std::vector<observation> obs;
  };
  // Names and alleles are copied during the visit, so the result owns its data and does not lean
  // on the table's storage. Records come in the order the table visits them.
  std::vector<read_copy> records() const {
    std::vector<read_copy> out;
    rs.reads.visit([&](const read_t& r) {
      read_copy c{std::string(r.name), r.strand, {}};
      for (const read_allele_t& a : r.alleles) c.obs.push_back({a.coor, a.base});
      out.push_back(std::move(c));
    });
    return out;
  }
  // The key is the read name without its last two characters, so "r" finds the record of both r/1
  // and r/2. Gives nullopt when no record has that name.
  std::optional<read_copy> record(const std::string& key) const {
    for (read_copy& r : records())
      if (r.name == key) return r;
    return std::nullopt;
  }
  // A missing record and a record without observations both give an empty list here; a test that
  // must tell them apart asks record instead.
  std::vector<observation> observations(const std::string& key) const {
    const auto r = record(key);
    return r ? r->obs : std::vector<observation>{};
  }
};

using counts_t = std::vector<uint32_t>;

// ---- Decoding: blocks, offsets and bins ----

TEST(JsamDecode, BlocksTakeTheirBasesInTurnFromTheSequence) {
  // 100 bases of block 100-199 then 50 of block 300-349: index 50 is 'C',
  // index 110 'T'; the first and last coordinate of each block are covered.
  std::string seq(150, 'A');
  // A coordinate's index is the bases used by earlier blocks plus its distance from the block's
  // start: 310 is 100 + (310 - 300) = 110, and 349 is 100 + 49 = 149, the last base.
  seq[0] = 'G', seq[50] = 'C', seq[99] = 'T', seq[100] = 'C', seq[110] = 'T', seq[149] = 'G';
  // Site 250 lies in the gap between the blocks, and 99 and 350 lie one position outside them. The
  // list is out of coordinate order on purpose, so that the order of the observations can be told
  // from a sorted one.
  jsam_run run(site("chr1", 150) + site("chr1", 310) + site("chr1", 250) + site("chr1", 100) + site("chr1", 199) +
               site("chr1", 300) + site("chr1", 349) + site("chr1", 99) + site("chr1", 350));
  run.read(jsam_line("r/1", "0", "chr1", seq, "100:199,300:349"));
  // Blocks come first, then list order within a block: 150, 100, 199 of the first block, then 310,
  // 300, 349 of the second.
  EXPECT_EQ((std::vector<observation>{{150, 'C'}, {100, 'G'}, {199, 'T'}, {310, 'T'}, {300, 'C'}, {349, 'G'}}),
            run.observations("r"));
  EXPECT_EQ((counts_t{0, 1, 0, 0}), run.counts("chr1", 150));
  EXPECT_EQ((counts_t{0, 0, 0, 1}), run.counts("chr1", 310));
  for (uint32_t c : {250u, 99u, 350u}) EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", c)) << c;
}

// Bins are 10,000 positions wide, so 9999 falls in bin 0 and 10000 in bin 1. The block 5000:25000
// covers 10000, 10004, 15000 and 19999 too, but they sit in bin 1, which holds neither of its
// ends, and are not observed.
TEST(JsamDecode, OnlyTheBinsOfABlocksEndsAreSearched) {
  struct {
    const char* blocks;
    std::vector<uint32_t> found;  // observed sites, in order
  } cases[] = {
      {"9100:9200", {9100, 9150, 9200}},                                   // one bin, visited once
      {"9995:10004", {9995, 9999, 10000, 10004}},                          // bins 0 and 1
      {"5000:25000", {5000, 9100, 9150, 9200, 9995, 9999, 20000, 25000}},  // bins 0 and 2; 10000-19999 unseen
  };
  std::string candidates;
  for (uint32_t c : {9100u, 9150u, 9200u, 9995u, 9999u, 10000u, 10004u, 15000u, 19999u, 5000u, 20000u, 25000u})
    candidates += site("chr1", c);
  for (const auto& c : cases) {
    jsam_run run(candidates);
    const std::string blocks = c.blocks;
    // stoul stops at the colon, so the whole block text yields its start; the end is parsed from
    // the part after the colon.
    const auto first = static_cast<uint32_t>(std::stoul(blocks));
    const auto last = static_cast<uint32_t>(std::stoul(blocks.substr(blocks.find(':') + 1)));
    run.read(jsam_line("r/1", "0", "chr1", std::string(last - first + 1, 'G'), blocks));
    std::vector<uint32_t> seen;
    for (const observation& o : run.observations("r")) seen.push_back(o.coor);
    // Observations follow the candidate list, where 5000 stands after 9100, so they are sorted
    // before being compared with the ascending expectation.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(c.found, seen) << blocks;
    for (uint32_t coor : seen) EXPECT_EQ((counts_t{0, 0, 1, 0}), run.counts("chr1", coor)) << blocks << " " << coor;
  }
}

// The three chr1 sites of bin 0 are observed as listed, 9000, 500, 7000, and not by coordinate;
// 12000 follows because its bin comes later. The chr2 site between them does not disturb that
// order.
TEST(JsamDecode, SitesOfABinComeInCandidateListOrder) {
  jsam_run run(site("chr1", 9000) + site("chr2", 10) + site("chr1", 500) + site("chr1", 7000) + site("chr1", 12000));
  std::string seq(12000, 'A');
  seq[8999] = 'C', seq[499] = 'G', seq[6999] = 'T';
  run.read(jsam_line("r/1", "0", "chr1", seq, "1:12000") + jsam_line("q/1", "0", "chr3", "A", "10:10"));
  EXPECT_EQ((std::vector<observation>{{9000, 'C'}, {500, 'G'}, {7000, 'T'}, {12000, 'A'}}), run.observations("r"));
  EXPECT_FALSE(run.record("q"));  // no candidate on chr3
  EXPECT_EQ(1u, run.rs.reads.size());
}

// With PAIR 1 a second mate's strand is flipped, so flag 16 on r/2 gives '+' and either line order
// leaves the same strand. With PAIR 0 nothing is flipped and the record keeps the strand of the
// line read first. Observations are appended in reading order in both modes.
TEST(JsamDecode, MatesShareOneRecordCarryingTheFragmentStrand) {
  const std::string first = jsam_line("r/1", "0", "chr1", "AC", "10:11"),
                    second = jsam_line("r/2", "16", "chr1", "GT", "20:21");
  struct {
    int pair;
    std::string lines;
    char strand;
    std::vector<observation> obs;
  } cases[] = {
      {1, first + second, '+', {{10, 'A'}, {11, 'C'}, {20, 'G'}, {21, 'T'}}},
      {1, second + first, '+', {{20, 'G'}, {21, 'T'}, {10, 'A'}, {11, 'C'}}},
      {0, first + second, '+', {{10, 'A'}, {11, 'C'}, {20, 'G'}, {21, 'T'}}},
      {0, second + first, '-', {{20, 'G'}, {21, 'T'}, {10, 'A'}, {11, 'C'}}},
      {2, jsam_line("r/3", "0", "chr1", "AC", "10:11"), '-', {{10, 'A'}, {11, 'C'}}},  // not a first mate
  };
  for (const auto& c : cases) {
    jsam_run run(site("chr1", 10) + site("chr1", 11) + site("chr1", 20) + site("chr1", 21), c.pair);
    run.read(c.lines);
    ASSERT_EQ(1u, run.rs.reads.size());
    const auto r = run.records().front();
    EXPECT_EQ("r", r.name);
    EXPECT_EQ(c.strand, r.strand) << "PAIR " << c.pair << "\n" << c.lines;
    EXPECT_EQ(c.obs, run.observations("r")) << c.lines;
  }
}

// STR 0 counts for every variant. STR 1 counts for '#' and for the read's own strand, and the
// tested values 2 and 5 for '#' and the opposite one. With PAIR 1 a second mate is turned round
// first: r/2 with flag 0 counts as '-' under STR 1 and '+' under STR 5. A name ending in neither
// /1 nor /2 then reaches '#' alone. With PAIR 0 or 2 only the flag decides.
TEST(JsamDecode, StrandModesChooseTheVariantsThatCount) {
  struct {
    int pair, str;
    const char* name;
    const char* flag;
    const char* counted;  // the variants of the site that receive the base
  } cases[] = {
      {1, 0, "r/1", "16", "+-#"}, {0, 0, "r/2", "0", "+-#"}, {1, 1, "r/1", "0", "+#"}, {1, 1, "r/1", "16", "-#"},
      {1, 1, "r/2", "16", "+#"},  {1, 1, "r/2", "0", "-#"},  {1, 1, "r/x", "0", "#"},  {1, 1, "r/3", "16", "#"},
      {1, 2, "r/1", "0", "-#"},   {1, 2, "r/2", "16", "-#"}, {1, 5, "r/1", "0", "-#"}, {1, 5, "r/2", "0", "+#"},
      {0, 1, "r/2", "0", "+#"},   {0, 1, "r/1", "16", "-#"}, {0, 2, "r/1", "0", "-#"}, {2, 1, "r/2", "0", "+#"},
      {2, 2, "r/2", "0", "-#"},
  };
  for (const auto& c : cases) {
    jsam_run run(site("chr1", 50, '+') + site("chr1", 50, '-') + site("chr1", 50, '#'), c.pair, c.str);
    run.read(jsam_line(c.name, c.flag, "chr1", "C", "50:50"));
    std::string counted;
    // A variant is named only if it holds exactly one C. The fixed order of the loop has to match
    // the order of the characters in the table's last column.
    for (char v : {'+', '-', '#'})
      if (run.counts("chr1", 50, v) == counts_t{0, 1, 0, 0}) counted += v;
    EXPECT_EQ(c.counted, counted) << "PAIR " << c.pair << " STR " << c.str << " " << c.name << " flag " << c.flag;
    EXPECT_EQ(1u, run.observations("r").size());  // observed whatever is counted
  }
}

TEST(JsamDecode, OnlyUpperCaseBasesAreCountedButEveryBaseIsObserved) {
  jsam_run run(site("chr1", 1) + site("chr1", 2) + site("chr1", 3) + site("chr1", 4));
  run.read(jsam_line("r/1", "0", "chr1", "aNTx", "1:4"));
  EXPECT_EQ((std::vector<observation>{{1, 'a'}, {2, 'N'}, {3, 'T'}, {4, 'x'}}), run.observations("r"));
  for (uint32_t c : {1u, 2u, 4u}) EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", c)) << c;
  EXPECT_EQ((counts_t{0, 0, 0, 1}), run.counts("chr1", 3));
}

// The flag is read as a leading number and any value but zero means '-', not just one with the 16
// bit set: 256 gives '-', "12x" is taken as 12, and "abc" and "-0" give zero and so '+'.
TEST(JsamDecode, StrandFlagIsZeroOrNot) {
  struct {
    const char* flag;
    char strand;
  } cases[] = {{"0", '+'}, {"16", '-'}, {"256", '-'}, {"abc", '+'}, {"-0", '+'}, {"0016", '-'}, {"12x", '-'}};
  for (const auto& c : cases) {
    // PAIR 0 leaves the mate number out of the strand, so the record shows the effect of the flag
    // alone.
    jsam_run run(site("chr1", 5), 0);
    run.read(jsam_line("r/1", c.flag, "chr1", "A", "5:5"));
    ASSERT_TRUE(run.record("r")) << c.flag;
    EXPECT_EQ(c.strand, run.record("r")->strand) << c.flag;
  }
}

// ---- Malformed lines and blocks ----

TEST(JsamDecode, ThreePartBlockIsReportedOnceAndUsedAsItsFirstTwo) {
  // The block 1:2:3 is used as 1:2 and takes two bases, A and C, so the next block starts at index
  // 2 and site 3 gets G.
  jsam_run run(site("chr1", 1) + site("chr1", 2) + site("chr1", 3));
  run.read(jsam_line("r/1", "0", "chr1", "ACG", "1:2:3,3:3"));
  EXPECT_EQ((std::vector<observation>{{1, 'A'}, {2, 'C'}, {3, 'G'}}), run.observations("r"));
  const std::string msg = "error:regin has three boundary!\n";
  ASSERT_NE(std::string::npos, run.err.find(msg));
  // Searching again from one character past the first hit finds a second message if there is one.
  EXPECT_EQ(std::string::npos, run.err.find(msg, run.err.find(msg) + 1));
}

TEST(JsamDecode, AMalformedBlockEndsTheLinesDecodingAtThatBlock) {
  // The rejected forms include a missing end, an end before the start, a start of 0, signs,
  // exponents, and 4294967296, which is one more than 32 bits can hold.
  const char* bad[] = {"15", "x:16", "15:y", "16:15", "0:16", "15:4294967296", "-1:16", "15:+16", "1e3:1e4"};
  for (const char* b : bad) {
    jsam_run run(site("chr1", 10) + site("chr1", 16) + site("chr1", 30));
    // The bad block stands between two good ones: site 10 keeps its base from the block before it,
    // while site 30, which lies in the block after it, must get nothing.
    run.read(jsam_line("r/1", "0", "chr1", "ACGT", std::string("10:11,") + b + ",30:31"));
    EXPECT_EQ((std::vector<observation>{{10, 'A'}}), run.observations("r")) << b;
    EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", 30)) << b;
    EXPECT_NE(std::string::npos, run.err.find("a.jsam line 1: block \"" + std::string(b) + "\"")) << run.err;
  }
  // Doubled and outer delimiters make no empty items.
  jsam_run run(site("chr1", 10) + site("chr1", 30));
  // Empty pieces are dropped at both levels, so 10::11 reads as 10:11 and uses two bases; the
  // block at 30 then starts at index 2, which is G.
  run.read(jsam_line("r/1", "0", "chr1", "ACGT", ",10::11,,30:31,"));
  EXPECT_EQ((std::vector<observation>{{10, 'A'}, {30, 'G'}}), run.observations("r"));
  EXPECT_EQ(std::string::npos, run.err.find("block"));
}

// Sites 12 and 13 need indexes 2 and 3 of the two-base sequence "AC", hence the 2 in the message.
// Site 10, at index 0, is still observed and counted.
TEST(JsamDecode, SitesBeyondTheSequenceGiveNothingAndOneMessagePerLine) {
  jsam_run run(site("chr1", 10) + site("chr1", 12) + site("chr1", 13));
  run.read(jsam_line("r/1", "0", "chr1", "AC", "10:13") + jsam_line("q/1", "0", "chr1", "A", "13:13"));
  EXPECT_EQ((std::vector<observation>{{10, 'A'}}), run.observations("r"));
  EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", 12));
  EXPECT_EQ((counts_t{1, 0, 0, 0}), run.counts("chr1", 13));  // from q alone
  EXPECT_NE(std::string::npos,
            run.err.find("a.jsam line 1: the sequence of r/1 is shorter than its blocks; 2 covered"));
  EXPECT_EQ(std::string::npos, run.err.find("line 2: the sequence"));
}

// A sequence "*" is no sequence: its blocks still place the alignment, but it
// shows no base, so its mate's observation stands alone.
TEST(JsamDecode, ALineWithoutASequenceGivesNoObservationAndNoCount) {
  jsam_run run(site("chr1", 10) + site("chr1", 20));
  run.read(jsam_line("r/1", "0", "chr1", "*", "10:10,20:20") + jsam_line("r/2", "16", "chr1", "A", "20:20"));
  EXPECT_EQ((std::vector<observation>{{20, 'A'}}), run.observations("r"));
  EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", 10));
  EXPECT_EQ((counts_t{1, 0, 0, 0}), run.counts("chr1", 20));
  // The one character of "*" is fewer than the two positions of the blocks, yet the line must not
  // be reported as having a short sequence.
  EXPECT_EQ(std::string::npos, run.err.find("the sequence of")) << run.err;
}

TEST(JsamDecode, ShortLinesAndShortNamesAreSkippedWithTheirLineNumber) {
  jsam_run run(site("chr1", 10));
  const std::string good = jsam_line("r/1", "0", "chr1", "A", "10:10");
  run.read(good + "\n" + "q/1\t0\tchr1\tA\n" + good.substr(0, good.find("\t10:10")) + "\n" +
           jsam_line("ab", "0", "chr1", "C", "10:10") + jsam_line("abc", "0", "chr1", "G", "10:10"));
  EXPECT_EQ((counts_t{1, 0, 1, 0}), run.counts("chr1", 10));  // r/1 and abc; nothing of an earlier line reused
  EXPECT_EQ(2u, run.rs.reads.size());
  EXPECT_TRUE(run.record("a"));
  for (int line : {2, 3, 4})
    EXPECT_NE(std::string::npos, run.err.find("a.jsam line " + std::to_string(line) + ": fewer than 12 fields"))
        << line;
  EXPECT_NE(std::string::npos, run.err.find("a.jsam line 5: read name \"ab\" is shorter than 3 characters"));
}

TEST(JsamDecode, LongLinesAndFieldsAreReadWhole) {
  // A 250-character name, more than 99 one-base blocks, and a line of more
  // than 10,000 characters whose last site lies past the 9,999th.
  const std::string name = std::string(248, 'n') + "/1";
  std::string blocks, seq;
  // The blocks cover every second position from 1000 to 1000 + 2 * 119 = 1238. The last one has
  // index 119, and 119 % 4 = 3 makes its base T; site 1239 lies just past it.
  for (uint32_t i = 0; i < 120; ++i) {
    blocks += (i ? "," : "") + std::to_string(1000 + 2 * i) + ":" + std::to_string(1000 + 2 * i);
    seq += "ACGT"[i % 4];
  }
  std::string long_seq(12000, 'C');
  // Site 31000 in the block starting at 20001 has index 31000 - 20001 = 10999.
  long_seq[10999] = 'T';
  jsam_run run(site("chr1", 1000) + site("chr1", 1238) + site("chr1", 1239) + site("chr1", 31000));
  run.read(jsam_line(name, "0", "chr1", seq, blocks) + jsam_line("x/1", "0", "chr1", long_seq, "20001:32000"));
  EXPECT_EQ((std::vector<observation>{{1000, 'A'}, {1238, 'T'}}), run.observations(name.substr(0, 248)));
  EXPECT_EQ((counts_t{0, 0, 0, 1}), run.counts("chr1", 31000));
  EXPECT_EQ((counts_t{0, 0, 0, 0}), run.counts("chr1", 1239));
}

TEST(JsamDecode, BlanksSeparateFieldsLikeTabs) {
  jsam_run run(site("chr1", 10), 0);
  // Spaces in place of tabs, a CRLF ending and a last line without a line feed.
  run.read("r/1 0  chr1 1 255 * * 0 0 G * 10:10 NM:i:0\r\ns/1\t16\tchr1\t1\t2\t3\t4\t5\t6\tT\t*\t10:10");
  // G comes from the blank-separated line and T from the last one. The doubled blanks in the first
  // line must not make empty fields, which would push the blocks out of place.
  EXPECT_EQ((counts_t{0, 0, 1, 1}), run.counts("chr1", 10));
  ASSERT_TRUE(run.record("s"));
  EXPECT_EQ('-', run.record("s")->strand);
}

// ---- Reading files and folders ----

std::vector<std::string> listing(const std::string& dir) {
  // Folder order is unspecified and need not be alphabetical, so the expected messages are built
  // from a real listing and not from fixed names.
  std::vector<std::string> names;  // in the order the folder lists them
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(JsamRead, ReadsItemsInOrderAndFoldersInListingOrder) {
  jsam_run run(site("chr1", 10));
  const temp_dir& d = run.dir;
  write_file(d / "a.jsam", jsam_line("a/1", "0", "chr1", "A", "10:10"));
  write_file(d / "b.jsam", jsam_line("b/1", "0", "chr1", "C", "10:10"));
  std::filesystem::create_directory(d / "in");
  write_file(d / "in/x.jsam", jsam_line("x/1", "0", "chr1", "G", "10:10"));
  write_file(d / "in/.hidden", jsam_line("h/1", "0", "chr1", "T", "10:10"));
  write_file(d / "in/empty.jsam", "");
  std::filesystem::create_directory(d / "in/sub");
  write_file(d / "in/sub/deep.jsam", jsam_line("deep/1", "0", "chr1", "T", "10:10"));

  std::string expected = "Reading " + (d / "a.jsam") + "...\nafter read\n";
  expected += "Reading " + (d / "b.jsam") + "...\nafter read\n";
  expected += d / "in/" + std::string(" is a directory!\n");
  // The item already ends in a slash and the reader adds another, hence the doubled one. The
  // subfolder is announced like a file, but deep.jsam inside it is not read.
  for (const std::string& e : listing(d / "in")) expected += "Reading " + (d / "in/") + "/" + e + "...\nafter read\n";
  expected += "Reading " + (d / "a.jsam") + "...\nafter read\n";

  // The leading, doubled and trailing commas make empty items, which are skipped. A file named
  // twice is read twice, which is why A is counted 2 times at site 10.
  run.read_items(",," + (d / "a.jsam") + "," + (d / "b.jsam") + ",," + (d / "in/") + "," + (d / "a.jsam") + ",");
  // Only the start is compared, since the message about the reference follows the reading
  // messages.
  EXPECT_EQ(expected, run.err.substr(0, expected.size()));
  EXPECT_EQ((counts_t{2, 1, 1, 1}), run.counts("chr1", 10));  // a twice, b, x, .hidden; not sub/deep
  EXPECT_EQ("a", run.records().front().name);
  EXPECT_FALSE(run.record("deep"));
}

TEST(JsamRead, AnInputThatCannotBeOpenedFailsTheRunAfterEveryInputIsTried) {
  temp_dir d;
  write_file(d / "sites.bed", site("chr1", 10));
  write_file(d / "a.jsam", jsam_line("a/1", "0", "chr1", "A", "10:10"));
  // The link itself exists but its target does not, so the failure shows up on opening. It stands
  // first in the list, to prove that a.jsam after it is still read.
  std::filesystem::create_symlink(d / "nowhere", d / "dangling");
  const test::run_result r =
      test::run_corvex({"-l", d / "sites.bed", "-j", (d / "dangling") + "," + (d / "a.jsam") + "," + (d / "gone")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "Reading " + (d / "dangling") + "...\nError : Failed to open " + (d / "dangling") +
          "\nerror : Read jsam file error\nafter read\nReading " + (d / "a.jsam") + "...\nafter read\nReading " +
          (d / "gone") + "...\nError : Failed to open " + (d / "gone") +
          "\nerror : Read jsam file error\nafter read\nerror : 2 jsam input(s) could not be read; no table written\n",
      r.err);
}

TEST(JsamRead, ReadsGzipCompressedFiles) {
  jsam_run run(site("chr1", 10));
  const std::string text = jsam_line("a/1", "0", "chr1", "A", "10:10") + jsam_line("b/1", "0", "chr1", "T", "10:10");
  gzFile f = gzopen((run.dir / "a.jsam.gz").c_str(), "wb");
  ASSERT_NE(nullptr, f);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out the rest of the compressed stream, so it has to happen before the file is
  // read.
  gzclose(f);
  run.read_items(run.dir / "a.jsam.gz");
  EXPECT_EQ((counts_t{1, 0, 0, 1}), run.counts("chr1", 10));
}

TEST(JsamRead, AFolderThatCannotBeOpenedContributesNothing) {
  // Run as an unprivileged user, since permissions do not stop the superuser.
  temp_dir d;
  // Lets another user pass through the temporary folder to the candidate list and a.jsam, so that
  // "shut" is the only thing that cannot be opened.
  chmod(d.path().c_str(), 0755);
  write_file(d / "sites.bed", site("chr1", 10));
  std::filesystem::create_directory(d / "shut");
  write_file(d / "shut/x.jsam", jsam_line("x/1", "0", "chr1", "G", "10:10"));
  write_file(d / "a.jsam", jsam_line("a/1", "0", "chr1", "A", "10:10"));
  // Done after x.jsam is written, because an ordinary user could no longer create a file in the
  // folder.
  chmod((d / "shut").c_str(), 0);
  const test::run_result r =
      test::run_corvex_via_shell({"-l", d / "sites.bed", "-j", (d / "shut") + "," + (d / "a.jsam")}, true);
  const std::string expected = d / "shut" + std::string(" is a directory!\nError : Failed to open input directory\n") +
                               "Reading " + (d / "a.jsam") + "...\nafter read\n";
  // The closed folder counts as one unreadable input, and that is enough to fail the run although
  // a.jsam was read.
  EXPECT_EQ(expected + "error : 1 jsam input(s) could not be read; no table written\n", r.err);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
}

// ---- Site finalisation ----

TEST(JsamFinal, ReferenceContextAndCountSummary) {
  temp_dir ref;
  // chr1: ACGTACGTacgtacgtAAGG (20 bases); chr2: ACGT repeated over 20,005 bases.
  std::string chr2;
  for (int i = 0; i < 20005; ++i) chr2 += "ACGT"[i % 4];
  // The sequence name ends at the first blank, so the header "chr1 first" is found as chr1. Both
  // of its lines hold ten bases, because an index needs lines of even length.
  std::string fasta = ">chr1 first\nACGTACGTac\ngtacgtAAGG\n>chr2\n";
  for (size_t i = 0; i < chr2.size(); i += 60) fasta += chr2.substr(i, 60) + "\n";
  write_file(ref / "ref.fa", fasta);

  // Site 21 lies one past the end of chr1 and chrZ is not in the reference at all. Site 5 is
  // listed on both strands to compare how each is summarised.
  std::string candidates = site("chr1", 1) + site("chr1", 9) + site("chr1", 20) + site("chr1", 21) +
                           site("chr1", 5, '+') + site("chr1", 5, '-') + site("chrZ", 7);
  // Bin edges and ends, and sites of one bin listed out of order, some close
  // together, some far apart.
  const uint32_t chr2_sites[] = {2,    9998, 9999, 10000, 10001, 19999, 20000, 20004, 20005,
                                 5030, 5000, 5013, 5014,  4000,  5047,  17000, 12001, 12003};
  for (uint32_t c : chr2_sites) candidates += site("chr2", c);
  jsam_run run(candidates);
  std::string jsam;
  // Site 5 gets three A and seven G, and with STR 0 both its '+' and its '-' variant receive them.
  for (int i = 0; i < 10; ++i) jsam += jsam_line("r" + std::to_string(i) + "/1", "0", "chr1", i < 3 ? "A" : "G", "5:5");
  jsam += jsam_line("z/1", "0", "chrZ", "T", "7:7");
  run.read(jsam, ref / "ref.fa");

  // upB is the base before the site and downB the one after it, in forward coordinates even on
  // '-': around site 5 they are T and C for both strands. Positions off either end give N, but
  // site 21 still has the last base, G, before it.
  struct {
    const char* chr;
    uint32_t coor;
    char strand;
    char refB, upB, downB;
  } contexts[] = {
      {"chr1", 1, '+', 'A', 'N', 'C'},  {"chr1", 9, '+', 'A', 'T', 'C'},  // soft-masked bases come upper case
      {"chr1", 20, '+', 'G', 'G', 'N'}, {"chr1", 21, '+', 'N', 'G', 'N'},
      {"chr1", 5, '-', 'A', 'T', 'C'},  {"chrZ", 7, '+', 'N', 'N', 'N'},
  };
  for (const auto& c : contexts) {
    const snv_t& v = run.variant(c.chr, c.coor, c.strand);
    EXPECT_EQ(std::string({c.refB, c.upB, c.downB}), std::string({v.refB, v.upB, v.downB})) << c.chr << ":" << c.coor;
  }
  for (uint32_t c : chr2_sites) {
    const snv_t& v = run.variant("chr2", c);
    // Coordinate c has index c - 1, so its neighbours are at c - 2 and c. For 20005, the last
    // position, they give A, T and, past the end, N.
    auto at = [&](int64_t i) { return i >= 0 && i < int64_t(chr2.size()) ? chr2[static_cast<size_t>(i)] : 'N'; };
    EXPECT_EQ(std::string({at(c - 1), at(c - 2), at(c)}), std::string({v.refB, v.upB, v.downB})) << "chr2:" << c;
  }

  // The major base is G with 7 of 10, a ratio of 0.7. The type is the reference base followed by
  // the major base, AG here; on '-' both are complemented to TC, while majorB itself stays G.
  for (char strand : {'+', '-'}) {
    const snv_t& v = run.variant("chr1", 5, strand);
    EXPECT_EQ('G', v.majorB());
    EXPECT_EQ(7u, v.majorN());
    EXPECT_EQ(10u, v.totN());
    EXPECT_EQ(0.7f, v.majorR());
    EXPECT_STREQ(strand == '+' ? "AG" : "TC", v.type);
  }
  const snv_t& absent = run.variant("chrZ", 7);  // counted as usual
  EXPECT_EQ('T', absent.majorB());
  EXPECT_STREQ("NT", absent.type);
  // A site without reads has N as its major base and a ratio of 0, with no division of zero by
  // zero showing through.
  const snv_t& none = run.variant("chr1", 9);
  EXPECT_EQ('N', none.majorB());
  EXPECT_EQ(0u, none.majorN());
  EXPECT_EQ(0u, none.totN());
  EXPECT_EQ(0.0f, none.majorR());
  EXPECT_STREQ("NN", none.type);
  EXPECT_NE(std::string::npos, run.err.find("chrZ is not in the reference"));
}

TEST(JsamFinal, WithoutAReferenceEveryReferenceBaseIsN) {
  temp_dir d;
  write_file(d / "broken.fa", ">chr1\nAC\nGTA\nC\n");  // uneven lines cannot be indexed
  // No reference given, a path that does not exist and a file that cannot be indexed must all end
  // the same way: N for the reference bases, with the counts and the major base unaffected.
  for (const std::optional<std::string>& ref :
       {std::optional<std::string>{}, std::optional<std::string>{d / "missing.fa"},
        std::optional<std::string>{d / "broken.fa"}}) {
    jsam_run run(site("chr1", 2));
    run.read(jsam_line("r/1", "0", "chr1", "G", "2:2"), ref);
    const snv_t& v = run.variant("chr1", 2);
    EXPECT_EQ(std::string("NNN"), std::string({v.refB, v.upB, v.downB}));
    EXPECT_EQ('G', v.majorB());
    EXPECT_STREQ("NG", v.type);
    // One message, and nothing from htslib.
    const size_t after = run.err.find("after read\n") + 11;
    // The 11 added above is the length of "after read" with its line feed, so the tail holds just
    // what is written once the single input has been read.
    const std::string tail = run.err.substr(after);
    EXPECT_EQ(1, std::count(tail.begin(), tail.end(), '\n')) << tail;
    EXPECT_EQ(0u, tail.find("Error : ")) << tail;
  }
}

}  // namespace
}  // namespace corvex
