// The streaming scan against htslib's pile-up engine (--engine pileup) on the
// same generated reads: identical tables, pair dumps, messages and statuses.
// The fixtures aim at the places where the two could part: stacks of reads
// around the depth limit, several files with interleaved starts, overlapping
// mates, deletions, reference skips and insertions next to sites, zero-length
// CIGAR operations, reads of reference length 0, '=' bases, supplementary and
// filtered records, reads that run into the next chromosome, unsorted and
// truncated files. A future htslib whose engine behaves otherwise fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

using test::read_file;
using test::run_result;
using test::run_shell;
using test::temp_dir;
using test::write_file;

struct chrom {
  std::string name;
  int64_t length;
};

// Generated reads over a few chromosomes, spread over several files, and a
// candidate list that covers every position of a few windows.
class generated_sample {
 public:
  generated_sample(uint32_t seed, int files, bool paired, int stacks) : rng_(seed), files_(files) {
    chroms_ = {{"c1", 1400}, {"c2", 900}};
    for (const chrom& c : chroms_) ref_.push_back(random_bases(c.length, "ACGTacgt"));
    windows_ = {{0, 0, 60}, {0, 300, 430}, {0, 1340, 1400}, {1, 0, 80}, {1, 700, 820}};
    for (const auto& w : windows_)
      for (int64_t p = w.beg; p < w.end; ++p) {
        const char* strands[] = {"+", "-", "#", "+-"};
        for (const char* s = strands[pick(4)]; *s; ++s)
          sites_ += chroms_[w.tid].name + "\t" + std::to_string(p) + "\t" + std::to_string(p + 1) + "\tg" +
                    std::to_string(w.tid) + std::to_string(p / 100) + "\t" + std::to_string(pick(2)) + "\t" + *s + "\n";
      }
    sites_ += "c1\t440\t470\tgw\t0\t+\n";  // a region wider than its site
    for (int i = 0; i < stacks; ++i) add_stack();
    for (int i = 0; i < 900; ++i) add_fragment(paired);
  }

  // Writes the files (BAM, records in coordinate order; positions equal keep
  // the order they were made in), the reference and the candidate list.
  std::vector<std::string> write(const temp_dir& d) const {
    std::vector<test::generated_chromosome> chroms;
    for (size_t c = 0; c < chroms_.size(); ++c) chroms.push_back({chroms_[c].name, ref_[c]});
    return test::write_generated_sample(
        d, chroms, std::vector<std::vector<test::generated_record>>(records_.begin(), records_.begin() + files_),
        sites_);
  }

 private:
  struct window {
    size_t tid;
    int64_t beg, end;
  };

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string random_bases(int64_t n, const char* alphabet) {
    std::string s;
    const int k = static_cast<int>(std::char_traits<char>::length(alphabet));
    for (int64_t i = 0; i < n; ++i) s += alphabet[pick(k)];
    return s;
  }

  // A CIGAR with its query and reference lengths; every kind of operation,
  // zero-length ones included, turns up.
  std::string random_cigar(int* qlen, int64_t* rlen) {
    *qlen = 0;
    *rlen = 0;
    std::string cigar;
    auto op = [&](int len, char c) {
      cigar += std::to_string(len) + c;
      if (std::string("MIS=X").find(c) != std::string::npos) *qlen += len;
      if (std::string("MDN=X").find(c) != std::string::npos) *rlen += len;
    };
    switch (pick(30)) {                  // shapes the engine treats on their own
      case 0: op(4, 'S'); return cigar;  // reference length 0
      case 1:
        op(2, 'I');
        op(3, 'S');
        return cigar;  // reference length 0
      case 2:
        op(0, 'M');
        op(20, 'M');
        return cigar;
      case 3:
        op(8, 'M');
        op(0, 'D');
        op(0, 'I');
        op(12, 'M');
        return cigar;
      default: break;
    }
    if (chance(0.2)) op(1 + pick(6), chance(0.2) ? 'H' : 'S');
    for (int seg = 0, n = 1 + pick(4); seg < n; ++seg) {
      if (seg > 0) {
        switch (pick(9)) {
          case 0:
          case 1: op(1 + pick(3), 'D'); break;
          case 2: op(20 + pick(280), 'N'); break;
          case 3:
          case 4: op(1 + pick(3), 'I'); break;
          case 5: op(0, "MDIN="[pick(5)]); break;
          case 6:
            op(1, 'P');
            op(1 + pick(2), 'I');
            break;
          default: break;
        }
      }
      op(1 + pick(40), "MMMM=X"[pick(6)]);
    }
    if (chance(0.2)) op(1 + pick(6), 'S');
    return cigar;
  }

  std::string sequence(int qlen) {
    if (qlen == 0) return "*";
    std::string s;
    for (int i = 0; i < qlen; ++i) {
      const int r = pick(100);
      s += r < 5 ? '=' : r < 8 ? 'N' : r < 9 ? 'R' : "ACGT"[pick(4)];
    }
    return s;
  }

  int64_t random_start() {
    const window& w = windows_[static_cast<size_t>(pick(static_cast<int>(windows_.size())))];
    return std::max<int64_t>(0, w.beg - 60 + pick(static_cast<int>(w.end - w.beg + 60)));
  }

  void add(int file, int tid, int64_t pos, const std::string& line) {
    records_[static_cast<size_t>(file)].push_back(test::generated_record{tid, pos, line});
  }

  std::string line(const std::string& name, int flag, int tid, int64_t pos, const std::string& cigar, int qlen,
                   int64_t mpos, int64_t tlen, bool no_seq = false) {
    const std::string seq = no_seq ? "*" : sequence(qlen);
    return name + "\t" + std::to_string(flag) + "\t" + chroms_[static_cast<size_t>(tid)].name + "\t" +
           std::to_string(pos + 1) + "\t" + std::to_string(pick(61)) + "\t" + (cigar.empty() ? "*" : cigar) + "\t" +
           (mpos >= 0 ? "=" : "*") + "\t" + std::to_string(mpos + 1) + "\t" + std::to_string(tlen) + "\t" + seq + "\t*";
  }

  // Many reads with one start (around the depth limit of 250), in one or
  // several files, behind reads that end right at that start.
  void add_stack() {
    const int sizes[] = {249, 250, 251, 260, 320};
    const int tid = pick(2);
    const int64_t pos = tid == 0 ? (chance(0.3) ? 0 : 310 + pick(100)) : 710 + pick(80);
    for (int i = 0, n = sizes[pick(5)]; i < n; ++i) {
      int qlen;
      int64_t rlen;
      const std::string cigar = chance(0.8) ? "30M" : random_cigar(&qlen, &rlen);
      if (cigar == "30M") qlen = 30;
      const int file = chance(0.7) ? 0 : pick(files_);
      add(file, tid, pos, line("k" + std::to_string(serial_++), chance(0.5) ? 16 : 0, tid, pos, cigar, qlen, -1, 0));
      if (pos >= 10 && chance(0.05)) {  // ends exactly where the stack starts
        const int64_t b = pos - 10;
        add(file, tid, b, line("e" + std::to_string(serial_++), 0, tid, b, "10M", 10, -1, 0));
      }
    }
  }

  // A read pair (mates overlapping or not) or a single read, with a flag
  // now and then that the read filter passes over.
  void add_fragment(bool paired) {
    const int tid = random_start() < 0 ? 0 : pick(2);
    int64_t pos = random_start();
    if (tid == 1) pos = std::min<int64_t>(pos, 850);
    const std::string name = "f" + std::to_string(serial_++) + (chance(0.1) ? std::string(60, 'x') : "");
    const int file = pick(files_);
    int extra = 0;
    switch (pick(40)) {
      case 0: extra = BAM_FDUP_; break;
      case 1: extra = 0x100; break;
      case 2: extra = 0x200; break;
      case 3: extra = 0x800; break;
      default: break;
    }
    int qlen;
    int64_t rlen;
    const std::string cigar = random_cigar(&qlen, &rlen);
    if (!paired || chance(0.15)) {
      const bool no_seq = chance(0.05);  // SEQ * on an unpaired record
      add(file, tid, pos, line(name, (chance(0.5) ? 16 : 0) | extra, tid, pos, cigar, qlen, -1, 0, no_seq));
      return;
    }
    int qlen2;
    int64_t rlen2;
    const std::string cigar2 = random_cigar(&qlen2, &rlen2);
    const int64_t pos2 = pos + pick(60);
    const int proper = chance(0.9) ? 0x2 : 0;
    const bool first_reverse = chance(0.5);
    const int f1 = 0x1 | proper | 0x40 | (first_reverse ? 0x10 : 0x20) | extra;
    const int f2 = 0x1 | proper | 0x80 | (first_reverse ? 0x20 : 0x10);
    const int64_t tlen = pos2 + rlen2 - pos;
    const int file2 = chance(0.9) ? file : pick(files_);
    add(file, tid, pos, line(name, f1, tid, pos, cigar, qlen, pos2, tlen));
    add(file2, tid, pos2, line(name, f2, tid, pos2, cigar2, qlen2, pos, -tlen));
  }

  static constexpr int BAM_FDUP_ = 0x400;

  std::mt19937 rng_;
  int files_;
  std::vector<chrom> chroms_;
  std::vector<std::string> ref_;
  std::vector<window> windows_;
  std::string sites_;
  std::vector<std::vector<test::generated_record>> records_ = std::vector<std::vector<test::generated_record>>(4);
  uint64_t serial_ = 0;
};

struct outcome {
  int status;
  std::string table, err, pairs;
};

outcome run_with(const temp_dir& d, const std::string& engine, const std::string& args) {
  const std::string dump = d / ("pairs." + engine);
  std::filesystem::remove(dump);
  const run_result r = run_shell("CORVEX_PAIR_DUMP=" + dump + " " + CORVEX_BIN + " --engine " + engine + " " + args);
  return {r.status, r.out, r.err, std::filesystem::exists(dump) ? read_file(dump) : ""};
}

// The pairing check's line with its record counts left out.
std::string without_record_counts(const std::string& err) {
  static const std::regex counts("[0-9]+ of the [0-9]+ alignment records read|none of the [0-9]+ alignment records");
  return std::regex_replace(err, counts, "(counts)");
}

// Both scans on the same command line must agree in everything they write.
// Where the stream reads through an index (ranges) the pairing check counts
// the records it read, fewer than the engine's: pass ranged to leave its
// counts out.
void expect_same(const temp_dir& d, const std::string& args, bool ranged = false) {
  const outcome a = run_with(d, "pileup", args), b = run_with(d, "stream", args);
  EXPECT_EQ(a.status, b.status) << args;
  if (ranged)
    EXPECT_EQ(without_record_counts(a.err), without_record_counts(b.err)) << args;
  else
    EXPECT_EQ(a.err, b.err) << args;
  EXPECT_TRUE(a.table == b.table) << args;  // (tables are long: no dump)
  EXPECT_TRUE(a.pairs == b.pairs) << args;
}

std::string joined(const std::vector<std::string>& files) {
  std::string s;
  for (const std::string& f : files) s += " " + f;
  return s;
}

TEST(OracleEngineDiff, GeneratedSamplesGiveTheSameTablesAndPairs) {
  struct sample_case {
    uint32_t seed;
    int files;
    bool paired;
    int stacks;
  };
  const sample_case cases[] = {{1, 1, true, 3}, {2, 3, true, 4}, {3, 2, false, 5}, {4, 4, true, 8}};
  for (const sample_case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    temp_dir d;
    const std::string in = joined(generated_sample(c.seed, c.files, c.paired, c.stacks).write(d));
    const std::string list = " -l " + (d / "sites.bed");
    const std::string ref = " -f " + (d / "ref.fa");
    for (const std::string& opts :
         {ref + " -m 1 -s 0 -p 1", std::string(" -m 1 -s 1 -p 0"), ref + " -m 2 -s 2 -@ 2", ref + " -m 1 -s 1 -@ 4"})
      expect_same(d, opts + list + in);
    // With an index on every file, threads cut the streaming scan into ranges
    // (many here: the windows are small); nothing may change. (On single-end
    // reads under -p 1 the pairing hint counts the records read, which ranges
    // change: those runs are left out.)
    if (c.paired) {
      std::string index_all;
      for (int f = 0; f < c.files; ++f)
        index_all += "samtools index " + (d / ("in" + std::to_string(f) + ".bam")) + " && ";
      ASSERT_EQ(run_shell(index_all + "true").status, 0);
      for (const std::string& opts :
           {ref + " -m 1 -s 0 -@ 1", ref + " -m 1 -s 2 -@ 3", std::string(" -m 1 -s 1 -p 0 -@ 8")})
        expect_same(d, opts + list + in, true);
      const run_result ranges = run_shell("CORVEX_TIMING=1 " + std::string(CORVEX_BIN) + " -@ 4" + list + in +
                                          " 2>&1 >/dev/null | grep 'ranges on'");
      EXPECT_NE(ranges.out.find("ranges on 4 threads"), std::string::npos) << ranges.out;
    }
    // The table is not empty: reads were counted at most sites.
    const outcome o = run_with(d, "stream", ref + list + in);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GT(std::count(o.table.begin(), o.table.end(), '\n'), 300);
  }
}

// The scan passes over the records its filter leaves out where they lie in a
// BAM file's blocks, and reads a SAM file record by record: the BAM files and
// the SAM files they were made from give the same tables, pairs and messages
// (records that reach no site beside mates that do, stacks past the depth
// limit, supplementary and secondary records, reads split by SA tags).
TEST(OracleEngineDiff, BamFilesGiveWhatTheirSamFilesGive) {
  for (const uint32_t seed : {5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    temp_dir d;
    const std::vector<std::string> bams = generated_sample(seed, 2, true, 6).write(d);
    std::vector<std::string> sams;
    for (const std::string& f : bams) sams.push_back(f.substr(0, f.size() - 4) + ".sam");
    const std::string opts = " -f " + (d / "ref.fa") + " -l " + (d / "sites.bed") + " -m 1 -s 2 --max-depth-per-file 6";
    const outcome bam = run_with(d, "stream", opts + joined(bams));
    const outcome sam = run_with(d, "stream", opts + joined(sams));
    ASSERT_EQ(bam.status, 0) << bam.err;
    EXPECT_EQ(sam.status, 0);
    EXPECT_EQ(bam.err, sam.err);
    EXPECT_TRUE(bam.table == sam.table);
    EXPECT_TRUE(bam.pairs == sam.pairs);
    EXPECT_GT(std::count(bam.table.begin(), bam.table.end(), '\n'), 300);
  }
}

// A hand-worked depth limit, which samtools' pile-up of the same file agrees
// with: ten reads end where a stack of 300 starts and still count there, so
// only 240 of the stack are held; reads ending one base earlier do not count.
TEST(OracleEngineDiff, ReadsEndingAtAStackStartTakeItsPlaces) {
  temp_dir d;
  std::string sam = "@SQ\tSN:c1\tLN:1000\n";
  for (int i = 0; i < 10; ++i) sam += "e" + std::to_string(i) + "\t0\tc1\t90\t60\t10M\t*\t0\t0\tCCCCCCCCCC\t*\n";
  for (int i = 0; i < 10; ++i) sam += "f" + std::to_string(i) + "\t0\tc1\t91\t60\t10M\t*\t0\t0\tGGGGGGGGGG\t*\n";
  for (int i = 0; i < 300; ++i) sam += "s" + std::to_string(i) + "\t0\tc1\t101\t60\t10M\t*\t0\t0\tAAAAAAAAAA\t*\n";
  write_file(d / "d.sam", sam);
  ASSERT_EQ(run_shell("samtools view -b -o " + (d / "d.bam") + " " + (d / "d.sam") + " && cp " + (d / "d.bam") + " " +
                      (d / "e.bam"))
                .status,
            0);
  write_file(d / "d.bed", "c1\t94\t95\tg\t0\t+\nc1\t105\t106\tg\t0\t+\n");
  const run_result m = run_shell("samtools mpileup -d 250 -Q 0 -B " + (d / "d.bam") + " 2>/dev/null | awk '$2==106'");
  ASSERT_EQ(m.out.substr(0, 12), "c1\t106\tN\t240");
  for (const char* engine : {"pileup", "stream"}) {
    const outcome o = run_with(d, engine, "-l " + (d / "d.bed") + " " + (d / "d.bam") + " " + (d / "e.bam"));
    ASSERT_EQ(o.status, 0) << o.err;
    // Two copies of the file: each has its own limit.
    EXPECT_NE(o.table.find("c1\t106\t+\t0\tg\tN\tN\tN\tA\t480\t480\t"), std::string::npos) << engine << o.table;
  }
}

TEST(OracleEngineDiff, BrokenInputsFailAlikeOnBothScans) {
  temp_dir d;
  const std::vector<std::string> files = generated_sample(7, 2, true, 2).write(d);
  const std::string list = " -l " + (d / "sites.bed");
  // Unsorted: the second file's records reversed after its header.
  ASSERT_EQ(run_shell("(grep '^@' " + (d / "in1.sam") + "; grep -v '^@' " + (d / "in1.sam") + " | tac) > " +
                      (d / "unsorted.sam"))
                .status,
            0);
  expect_same(d, list + " " + files[0] + " " + (d / "unsorted.sam"));
  // A chromosome that comes back after the next one.
  ASSERT_EQ(
      run_shell("(grep '^@' " + (d / "in0.sam") + "; grep -v '^@' " + (d / "in0.sam") +
                " | awk '$3==\"c2\"'; grep -v '^@' " + (d / "in0.sam") + " | awk '$3==\"c1\"') > " + (d / "chroms.sam"))
          .status,
      0);
  expect_same(d, list + " " + (d / "chroms.sam"));
  // Truncated in the middle of a block, and at a block boundary.
  const auto size = std::filesystem::file_size(files[0]);
  ASSERT_EQ(run_shell("head -c " + std::to_string(size / 2) + " " + files[0] + " > " + (d / "cut.bam")).status, 0);
  expect_same(d, list + " " + (d / "cut.bam") + " " + files[1]);
  expect_same(d, list + " " + files[1] + " " + (d / "cut.bam"));
  ASSERT_EQ(run_shell("head -c " + std::to_string(size - 28) + " " + files[0] + " > " + (d / "noeof.bam")).status, 0);
  expect_same(d, list + " " + (d / "noeof.bam"));
}

// Reads at and beyond 2^31 are counted by both scans (the engine through its
// 64-bit interface); the 32-bit one used to stop the run there.
TEST(EngineDiff, PositionsPast2To31AreCounted) {
  temp_dir d;
  const int64_t base = int64_t{1} << 31;
  std::string sam = "@SQ\tSN:big\tLN:" + std::to_string(base + 5000) + "\n";
  for (int i = 0; i < 8; ++i)
    sam += "r" + std::to_string(i) + "\t0\tbig\t" + std::to_string(base - 20 + 10 * int64_t{i}) +
           "\t60\t40M\t*\t0\t0\t" + std::string(40, i % 2 ? 'A' : 'G') + "\t*\n";
  write_file(d / "big.sam", sam);                      // BAM holds 32-bit positions only
  const std::string site = std::to_string(base + 21);  // 1-based; 0-based base + 20
  write_file(d / "big.bed", "big\t" + std::to_string(base + 20) + "\t" + site + "\tg\t0\t+\n");
  const std::string args = "-l " + (d / "big.bed") + " " + (d / "big.sam");
  expect_same(d, args);
  const outcome o = run_with(d, "stream", args);
  ASSERT_EQ(o.status, 0) << o.err;
  // Reads 1 to 4 (0-based starts base - 11 to base + 19) cover base + 20:
  // A, G, A, G.
  EXPECT_NE(o.table.find("big\t" + site + "\t+\t0\tg\tN\tN\tN\tA\t2\t4\t"), std::string::npos) << o.table;
}

// With an index and a few candidates the streaming scan reads only the
// candidate regions' records; the table, pairs and messages stay those of the
// engine reading every record. An index older than its file is not used.
TEST(OracleEngineDiff, IndexJumpsReadOnlyTheCandidateRegionsAndChangeNothing) {
  temp_dir d;
  std::mt19937 rng(11);
  std::string sam = "@SQ\tSN:c1\tLN:3000000\n@SQ\tSN:c2\tLN:100000\n";
  std::vector<int64_t> starts = test::sorted_random_starts(rng, 60000, 0, 2999000);
  starts.insert(std::upper_bound(starts.begin(), starts.end(), 1500000), 300,
                1500000);  // a stack over the limit at a site
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string seq = test::random_bases(rng, 60);
    const char* cigar = i % 7 == 0 ? "20M300N40M" : i % 5 == 0 ? "30M1D30M" : "60M";
    // Mates (flagged as a proper pair) share a name: read 1 forward, read 2 reverse.
    sam += "r" + std::to_string(i / 2) + "\t" + std::to_string(i % 2 ? 0x93 : 0x63) + "\tc1\t" +
           std::to_string(starts[i] + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t*\n";
  }
  write_file(d / "big.sam", sam);
  ASSERT_EQ(run_shell("samtools view -b -o " + (d / "plain.bam") + " " + (d / "big.sam") + " && cp " +
                      (d / "plain.bam") + " " + (d / "plain2.bam") + " && cp " + (d / "plain.bam") + " " +
                      (d / "indexed.bam") + " && cp " + (d / "plain.bam") + " " + (d / "indexed2.bam") +
                      " && samtools index " + (d / "indexed.bam") + " && samtools index -c " + (d / "indexed2.bam"))
                .status,
            0);
  std::string sites;
  for (int64_t p : {1000, 700000, 1500010, 1500059, 2999050})
    sites += "c1\t" + std::to_string(p - 1) + "\t" + std::to_string(p) + "\tg\t" + std::to_string(p % 2) + "\t+\n";
  sites += "c2\t10\t11\tg2\t0\t-\n";
  write_file(d / "sites.bed", sites);
  const std::string list = "-m 1 -l " + (d / "sites.bed") + " ";
  const outcome reference = run_with(d, "pileup", list + (d / "plain.bam") + " " + (d / "plain2.bam"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const outcome jumped = run_with(d, "stream", list + (d / "indexed.bam") + " " + (d / "indexed2.bam"));
  EXPECT_EQ(jumped.status, 0);
  EXPECT_EQ(jumped.err, reference.err);
  EXPECT_TRUE(jumped.table == reference.table) << jumped.table << reference.table;
  EXPECT_TRUE(jumped.pairs == reference.pairs);
  EXPECT_NE(reference.table.find("c1\t1500010\t+\t0\tg\t"), std::string::npos);

  const auto records_read = [&](const std::string& files) {
    const run_result r = run_shell("CORVEX_TIMING=1 " + std::string(CORVEX_BIN) + " " + list + files +
                                   " 2>&1 >/dev/null | grep stream:");
    return r.out;
  };
  const std::string both = records_read((d / "indexed.bam") + " " + (d / "indexed2.bam"));
  EXPECT_NE(both.find("2 of 2 files through their index"), std::string::npos) << both;
  EXPECT_LT(std::stoull(both.substr(both.find(':') + 2)), 6000u) << both;  // of 120,600
  const std::string none = records_read((d / "plain.bam") + " " + (d / "plain2.bam"));
  EXPECT_NE(none.find("120600 records read, 0 of 2"), std::string::npos) << none;
  // A file written after its index: the index is not trusted.
  ASSERT_EQ(run_shell("touch -d '+1 min' " + (d / "indexed.bam")).status, 0);
  const std::string stale = records_read(d / "indexed.bam");
  EXPECT_NE(stale.find("60300 records read, 0 of 1"), std::string::npos) << stale;
}

// The run's facts count the records a run reads, each once: through the index
// of a sparse list those overlapping the candidate regions (as samtools
// counts them over the same regions), and in threaded ranges, which read some
// records twice around their cuts, as many accepted records as the whole file
// gives. The facts say which; the table stays the same with and without them.
TEST(OracleEngineDiff, FactsCountTheRecordsReadThroughTheIndexOnce) {
  temp_dir d;
  std::mt19937 rng(5);
  std::string sam = "@SQ\tSN:c1\tLN:2000000\n@SQ\tSN:c2\tLN:100000\n";
  const std::vector<int64_t> starts = test::sorted_random_starts(rng, 40000, 0, 1999000);
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string seq = test::random_bases(rng, 60);
    // Proper pairs, some improper, duplicate, secondary, QC-failed or unmapped.
    int flag = i % 2 ? 0x93 : 0x63;
    if (i % 11 == 0) flag &= ~0x2;
    if (i % 13 == 0) flag |= 0x400;
    if (i % 17 == 0) flag |= 0x100;
    if (i % 19 == 0) flag |= 0x200;
    if (i % 23 == 0) flag |= 0x4;
    sam += "r" + std::to_string(i / 2) + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(starts[i] + 1) +
           "\t60\t" + (i % 7 == 0 ? "20M300N40M" : "60M") + "\t*\t0\t0\t" + seq + "\t*\n";
  }
  for (int i = 0; i < 30; ++i) sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\n";
  write_file(d / "r.sam", sam);
  ASSERT_EQ(run_shell("samtools view -b -o " + (d / "plain.bam") + " " + (d / "r.sam") + " && cp " + (d / "plain.bam") +
                      " " + (d / "indexed.bam") + " && samtools index " + (d / "indexed.bam"))
                .status,
            0);
  std::string sparse, dense;
  for (int64_t p : {1000, 700000, 700040, 1999050})
    sparse += "c1\t" + std::to_string(p - 1) + "\t" + std::to_string(p) + "\tg\t" + std::to_string(p % 2) + "\t+\n";
  for (int64_t p = 50; p < 2000000; p += 250)
    dense += "c1\t" + std::to_string(p - 1) + "\t" + std::to_string(p) + "\tg\t" + std::to_string(p % 2) + "\t-\n";
  write_file(d / "sparse.bed", sparse);
  write_file(d / "dense.bed", dense);

  struct facts_run {
    std::string table, json;
  };
  const auto run = [&](const std::string& list, const std::string& bam, const std::string& opts) {
    const std::string json = d / "f.json";
    const run_result r = run_shell(std::string(CORVEX_BIN) + " -m 1 -l " + (d / list) + " " + opts + " --stats " +
                                   json + " " + (d / bam) + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << list << " " << bam << " " << opts;
    const run_result without =
        run_shell(std::string(CORVEX_BIN) + " -m 1 -l " + (d / list) + " " + opts + " " + (d / bam) + " 2>/dev/null");
    EXPECT_TRUE(without.out == r.out) << "--stats changed the table: " << list << " " << bam << " " << opts;
    return facts_run{r.out, read_file(json)};
  };
  // The value of "key" in the facts.
  const auto fact = [](const std::string& json, const std::string& key) -> std::string {
    const size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "(missing " + key + ")";
    const size_t from = at + key.size() + 4;
    return json.substr(from, json.find_first_of(",}", from) - from);
  };
  const auto count = [&](const std::string& opts) { return std::to_string(test::samtools_count(opts)); };

  // Through the index of the sparse list: every reason as samtools counts it
  // over the same regions.
  const facts_run whole = run("sparse.bed", "plain.bam", "");
  const facts_run jumped = run("sparse.bed", "indexed.bam", "");
  EXPECT_EQ(fact(whole.json, "scope"), "\"whole files\"");
  EXPECT_EQ(fact(jumped.json, "scope"), "\"indexed regions\"");
  EXPECT_TRUE(jumped.table == whole.table);
  const std::string over = " -M -L " + (d / "sparse.bed") + " " + (d / "indexed.bam");
  EXPECT_EQ(fact(jumped.json, "unmapped"), count("-f 0x4" + over));
  EXPECT_EQ(fact(jumped.json, "secondary"), count("-F 0x4 -f 0x100" + over));
  EXPECT_EQ(fact(jumped.json, "qcfail"), count("-F 0x104 -f 0x200" + over));
  EXPECT_EQ(fact(jumped.json, "duplicate"), count("-F 0x304 -f 0x400" + over));
  EXPECT_EQ(fact(jumped.json, "improper_pair"), count("-F 0x706 -f 0x1" + over));
  EXPECT_EQ(fact(jumped.json, "outside_candidates"), "0");
  EXPECT_EQ(fact(jumped.json, "accepted"), fact(whole.json, "accepted"));
  EXPECT_EQ(fact(whole.json, "unmapped"), count("-f 0x4 " + (d / "plain.bam")));

  // Threaded ranges over the dense list: each record counted once.
  const facts_run one = run("dense.bed", "indexed.bam", "-@ 0");
  EXPECT_EQ(fact(one.json, "scope"), "\"whole files\"");  // the list is not sparse
  for (const char* threads : {"-@ 2", "-@ 7", "-@ 3 -p 0"}) {
    SCOPED_TRACE(threads);
    const facts_run ranged = run("dense.bed", "indexed.bam", threads);
    EXPECT_EQ(fact(ranged.json, "scope"), "\"indexed regions\"");
    EXPECT_EQ(fact(ranged.json, "accepted"), fact(one.json, "accepted"));
    for (const char* reason : {"secondary", "qcfail", "duplicate", "improper_pair"})
      EXPECT_EQ(fact(ranged.json, reason), fact(one.json, reason)) << reason;  // every placed record is read
    EXPECT_EQ(std::stoull(fact(ranged.json, "unmapped")) + 30, std::stoull(fact(one.json, "unmapped")));
    if (std::string(threads).find("-p") == std::string::npos) {
      EXPECT_TRUE(ranged.table == one.table);
    }
  }
}

TEST(EngineDiff, UnknownEngineIsRefused) {
  const run_result r = test::run_corvex({"--engine", "fast", "-l", "x", "y.bam"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvex: --engine must be pileup or stream, not \"fast\"\n");
}

}  // namespace
}  // namespace corvex
