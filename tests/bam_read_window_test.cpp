// Pairs counted during the scan (the read window) against the read table
// kept whole for the pair stage, on the same generated reads: identical
// tables, pair dumps, facts and messages at -@ 0, 1 and 3. The reads aim at
// the places where a read could be handed over too early: mates far apart or
// on two chromosomes (one without candidates), supplementary alignments
// elsewhere named by SA tags, reads of one observation, reads running to the
// chromosome's end, stacks past a small depth limit (their dropped records'
// mates and SA tags still count), unmapped mates, names shared by two files,
// records without a name and -r cuts (mates outside them).
#include <gtest/gtest.h>
#include <htslib/kstring.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bam_read_window.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "hts.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::read_file;
using test::run_shell;
using test::temp_dir;
using test::write_file;

// Three chromosomes; candidates cover windows of the first two, to their
// ends; the third has none (mates and other alignments land there).
class window_sample {
 public:
  explicit window_sample(uint32_t seed, int files) : rng_(seed), files_(files) {
    for (const chrom& c : chroms_) ref_.push_back(bases(c.length));
    for (const window& w : windows_)
      for (int64_t p = w.beg; p < w.end; p += 1 + pick(3))
        sites_ += chroms_[w.tid].name + "\t" + std::to_string(p) + "\t" + std::to_string(p + 1) + "\tg" +
                  std::to_string(w.tid) + "\t" + std::to_string(pick(2)) + "\t" + "+-#"[pick(3)] + "\n";
    for (int i = 0; i < 500; ++i) add_fragment();
    for (int i = 0; i < 3; ++i) add_stack();
  }

  // Writes in0.bam ... (indexed), ref.fa and sites.bed; returns the BAM names.
  std::vector<std::string> write(const temp_dir& d) const {
    std::vector<test::generated_chromosome> chroms;
    for (size_t c = 0; c < chroms_.size(); ++c) chroms.push_back({chroms_[c].name, ref_[c]});
    return test::write_generated_sample(
        d, chroms, std::vector<std::vector<test::generated_record>>(records_.begin(), records_.begin() + files_),
        sites_, true);
  }

  // Two single records of one name in one file, 40 positions apart, no
  // field naming the other: the window hands over the first before it reads
  // the second, even when one range scans both.
  void add_name_twice_nearby() {
    add(0, pair_line("again", 0, 0, 20, "30M", -1, 0));
    add(0, pair_line("again", 0x10, 0, 60, "30M", -1, 0));
  }

  // A fragment whose first mate lies before the cut of -r c1:150-...: its
  // second mate, in the cut, names it, and only its SA tag names its
  // supplementary alignment on the sites of c2, which the scan meets long
  // after the second mate.
  void add_supplementary_past_the_cut() {
    add(0, pair_line("cut", 0x1 | 0x2 | 0x40 | 0x20, 0, 100, "30M", 0, 140, "SA:Z:c2,1601,+,30M,60,0;"));
    add(0, pair_line("cut", 0x1 | 0x2 | 0x80 | 0x10, 0, 140, "30M", 0, 100));
    add(0, pair_line("cut", 0x800 | 0x1 | 0x2 | 0x40, 1, 1600, "30M", 0, 140, "SA:Z:c1,101,+,30M,60,0;"));
  }

  // A read of the same name in two files, far apart: handed over once for
  // each, which the window finds out after the scan.
  void add_name_in_two_files() {
    const int64_t a = 40, b = 1150;
    for (int f = 0; f < 2; ++f) {
      const int64_t p = f == 0 ? a : b;
      add(f, pair_line("twice", 0x1 | 0x2 | 0x40 | 0x20, 0, p, "30M", 0, p + 20));
      add(f, pair_line("twice", 0x1 | 0x2 | 0x80 | 0x10, 0, p + 20, "30M", 0, p));
    }
  }

 private:
  struct chrom {
    std::string name;
    int64_t length;
  };
  struct window {
    size_t tid;
    int64_t beg, end;
  };

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string bases(int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) s += "ACGT"[pick(4)];
    return s;
  }
  std::string seq(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pick(30) == 0 ? 'N' : "ACGT"[pick(4)];
    return s;
  }
  // The line's chromosome and start are read back from its third and fourth fields.
  void add(int file, const std::string& line) {
    const std::vector<std::string> f = test::split(line, '\t');
    int tid = 0;
    while (chroms_[static_cast<size_t>(tid)].name != f[2]) ++tid;
    records_[static_cast<size_t>(file)].push_back(test::generated_record{tid, std::stoll(f[3]) - 1, line});
  }

  // A start in or near a candidate window (or, now and then, anywhere on
  // the chromosome), at least len before its end.
  int64_t start(size_t tid, int len) {
    const int64_t most = chroms_[tid].length - len;
    if (tid == 2 || chance(0.1)) return pick(static_cast<int>(most) + 1);
    std::vector<const window*> here;
    for (const window& w : windows_)
      if (w.tid == tid) here.push_back(&w);
    const window& w = *here[static_cast<size_t>(pick(static_cast<int>(here.size())))];
    return std::clamp<int64_t>(w.beg - 40 + pick(static_cast<int>(w.end - w.beg) + 40), 0, most);
  }

  // One record of 30 bases (a spliced one now and then): mate at (mtid,
  // mpos), none when mtid < 0; extra tags after the qualities.
  std::string pair_line(const std::string& name, int flag, size_t tid, int64_t pos, const std::string& cigar, int mtid,
                        int64_t mpos, const std::string& tags = "") {
    const std::string rnext = mtid < 0                           ? "*"
                              : static_cast<size_t>(mtid) == tid ? "="
                                                                 : chroms_[static_cast<size_t>(mtid)].name;
    std::string line = name + "\t" + std::to_string(flag) + "\t" + chroms_[tid].name + "\t" + std::to_string(pos + 1) +
                       "\t60\t" + cigar + "\t" + rnext + "\t" + std::to_string(mtid < 0 ? 0 : mpos + 1) + "\t0\t" +
                       seq(30) + "\t*";
    return tags.empty() ? line : line + "\t" + tags;
  }

  std::string cigar(int64_t* rlen) {
    if (chance(0.8)) {
      *rlen = 30;
      return "30M";
    }
    const int gap = 50 + pick(400);
    *rlen = 30 + gap;
    return "12M" + std::to_string(gap) + "N18M";
  }

  void add_fragment() {
    const std::string name = "r" + std::to_string(serial_++);
    const int file = pick(files_);
    const int kind = pick(10);
    size_t tid = static_cast<size_t>(pick(2));
    int64_t rlen1, rlen2;
    const std::string c1 = cigar(&rlen1), c2 = cigar(&rlen2);
    const int64_t p1 = start(tid, static_cast<int>(rlen1));
    const int rev = chance(0.5) ? 0x10 : 0x20;
    const int mrev = rev == 0x10 ? 0x20 : 0x10;
    switch (kind) {
      case 0:  // a single read
        add(file, pair_line(chance(0.3) ? "*" : name, chance(0.5) ? 0x10 : 0, tid, p1, c1, -1, 0));
        return;
      case 1: {  // mate unmapped, placed at the read (as aligners do)
        add(file, pair_line(name, 0x1 | 0x8 | 0x40 | (rev & 0x10), tid, p1, c1, static_cast<int>(tid), p1));
        add(file, name + "\t" + std::to_string(0x1 | 0x4 | 0x80) + "\t" + chroms_[tid].name + "\t" +
                      std::to_string(p1 + 1) + "\t0\t*\t=\t" + std::to_string(p1 + 1) + "\t0\t" + seq(30) + "\t*");
        return;
      }
      case 2: {  // mate on another chromosome (the third has no candidates)
        const size_t t2 = chance(0.5) ? 2 : 1 - tid;
        const int64_t p2 = start(t2, static_cast<int>(rlen2));
        add(file, pair_line(name, 0x1 | 0x40 | rev, tid, p1, c1, static_cast<int>(t2), p2));
        add(file, pair_line(name, 0x1 | 0x80 | mrev, t2, p2, c2, static_cast<int>(tid), p1));
        return;
      }
      case 3: {  // a supplementary alignment elsewhere, named by both SA tags
        const size_t ts = static_cast<size_t>(pick(3));
        const int64_t ps = start(ts, 30);
        const int64_t p2 = std::min(p1 + pick(60), chroms_[tid].length - rlen2);
        const std::string sa_of_primary = "SA:Z:" + chroms_[ts].name + "," + std::to_string(ps + 1) + ",+,30M,60,0;";
        const std::string sa_of_supp =
            "SA:Z:" + chroms_[tid].name + "," + std::to_string(p1 + 1) + ",+," + c1 + ",60,0;";
        add(file, pair_line(name, 0x1 | 0x2 | 0x40 | rev, tid, p1, c1, static_cast<int>(tid), p2, sa_of_primary));
        add(file, pair_line(name, 0x1 | 0x2 | 0x80 | mrev, tid, p2, c2, static_cast<int>(tid), p1));
        add(file,
            pair_line(name, 0x800 | 0x1 | 0x2 | 0x40 | rev, ts, ps, "30M", static_cast<int>(tid), p2, sa_of_supp));
        return;
      }
      default: {  // a pair, near or far apart (past other reads' whole lives)
        const int64_t gap = kind < 6 ? pick(80) : 300 + pick(1200);
        const int64_t p2 = std::min(p1 + gap, chroms_[tid].length - rlen2);
        // Now and then the mate sits in another file under the same name.
        const int file2 = chance(0.1) ? pick(files_) : file;
        add(file, pair_line(name, 0x1 | 0x2 | 0x40 | rev, tid, p1, c1, static_cast<int>(tid), p2));
        add(file2, pair_line(name, 0x1 | 0x2 | 0x80 | mrev, tid, p2, c2, static_cast<int>(tid), p1));
        return;
      }
    }
  }

  // Many pairs whose first mates start together: past a small depth limit
  // the first mates are dropped, the far second mates still count. Every
  // fifth first mate names, by SA, a supplementary alignment on the sites of
  // c2, past its mate: a dropped record the window must still see, as
  // nothing else names that alignment.
  void add_stack() {
    const size_t tid = static_cast<size_t>(pick(2));
    const int64_t p = start(tid, 30);
    for (int i = 0; i < 25; ++i) {
      const std::string name = "s" + std::to_string(serial_++);
      const int64_t p2 = std::min<int64_t>(p + 200 + pick(900), chroms_[tid].length - 30);
      std::string sa;
      if (i % 5 == 0) {
        const int64_t ps = 1500 + pick(450);
        sa = "SA:Z:c2," + std::to_string(ps + 1) + ",+,30M,60,0;";
        add(pick(files_), pair_line(name, 0x800 | 0x1 | 0x2 | 0x40, 1, ps, "30M", static_cast<int>(tid), p2,
                                    "SA:Z:" + chroms_[tid].name + "," + std::to_string(p + 1) + ",-,30M,60,0;"));
      }
      add(pick(files_), pair_line(name, 0x1 | 0x2 | 0x40 | 0x20, tid, p, "30M", static_cast<int>(tid), p2, sa));
      add(pick(files_), pair_line(name, 0x1 | 0x2 | 0x80 | 0x10, tid, p2, "30M", static_cast<int>(tid), p));
    }
  }

  std::mt19937 rng_;
  int files_;
  std::vector<chrom> chroms_ = {{"c1", 3000}, {"c2", 2000}, {"c3", 1500}};
  std::vector<window> windows_ = {{0, 0, 200}, {0, 1000, 1300}, {0, 2800, 3000}, {1, 0, 100}, {1, 1500, 2000}};
  std::vector<std::string> ref_;
  std::string sites_;
  std::vector<std::vector<test::generated_record>> records_ = std::vector<std::vector<test::generated_record>>(4);
  uint64_t serial_ = 0;
};

struct outcome {
  int status = -1;
  std::string table, pairs, facts, err;
  std::string timing;  // the CORVEX_TIMING lines
};

constexpr char fallback_line[] =
    "[timing] read window: a read came back after it was handed over; the scan runs again on the read table";

// One run of corvex in this process, on the read-table route or the window.
outcome run_route(const temp_dir& d, bool read_table, std::vector<std::string> args) {
  const std::string out = d / "out.tsv", dump = d / "pairs.tsv", facts = d / "facts.json";
  for (const std::string& f : {out, dump, facts}) std::filesystem::remove(f);
  args.insert(args.begin(), {"corvex", "-o", out, "--stats", facts});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  run_state rs;
  rs.settings.read_table_route = read_table;
  rs.settings.pair_dump = dump;
  outcome o;
  setenv("CORVEX_TIMING", "1", 1);
  testing::internal::CaptureStderr();
  try {
    o.status = run(static_cast<int>(args.size()), argv.data(), rs);
  } catch (const fatal_error& e) {
    o.status = e.status;
  }
  unsetenv("CORVEX_TIMING");
  // The timing lines apart: they differ between the routes.
  for (const std::string& line : test::split(testing::internal::GetCapturedStderr(), '\n'))
    (line.rfind("[timing] ", 0) == 0 ? o.timing : o.err) += line + "\n";
  o.table = read_file(out);
  o.pairs = read_file(dump);
  // The facts name the command line, which is the same for both.
  o.facts = read_file(facts);
  return o;
}

// Both routes give the same; the window's route ran the scan once (fell
// back to the read table) when `again`.
void expect_same_routes(const temp_dir& d, const std::vector<std::string>& args, const std::string& what,
                        bool again = false) {
  const outcome a = run_route(d, true, args), b = run_route(d, false, args);
  EXPECT_EQ(a.timing.find("[timing] read window: "), std::string::npos) << what;
  EXPECT_NE(b.timing.find("[timing] read window: "), std::string::npos) << what;
  EXPECT_EQ(b.timing.find(fallback_line) != std::string::npos, again) << what << "\n" << b.timing;
  EXPECT_EQ(a.status, 0) << what << a.err;
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.err, b.err) << what;
  EXPECT_TRUE(a.table == b.table) << what;
  EXPECT_TRUE(a.pairs == b.pairs) << what;
  EXPECT_EQ(a.facts, b.facts) << what;
  EXPECT_GT(std::count(a.pairs.begin(), a.pairs.end(), '\n'), 50) << what << ": too few pairs to tell";
}

TEST(OracleReadWindow, BothRoutesGiveTheSameTablesPairsAndFacts) {
  struct sample_case {
    uint32_t seed;
    int files;
  };
  for (const sample_case c : {sample_case{1, 1}, sample_case{2, 3}, sample_case{3, 2}}) {
    temp_dir d;
    std::vector<std::string> bams = window_sample(c.seed, c.files).write(d);
    for (const char* threads : {"0", "1", "3"})
      for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
               {}, {"--max-depth-per-file", "4"}, {"-r", "c1:150-1250", "-r", "c2"}, {"-p", "0", "-s", "2"}}) {
        std::vector<std::string> args = {"-f", d / "ref.fa", "-l", d / "sites.bed", "-@", threads, "-m", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), bams.begin(), bams.end());
        std::string what = "seed " + std::to_string(c.seed) + " -@ " + threads;
        for (const std::string& e : extra) what += " " + e;
        expect_same_routes(d, args, what);
      }
  }
}

// A name in two files, far apart: the window hands the read over twice and
// finds out after the scan, which then runs again on the read table; nothing
// on standard error tells, but CORVEX_TIMING's line.
TEST(OracleReadWindow, ANameInTwoFilesRunsTheScanAgainOnTheReadTable) {
  temp_dir d;
  window_sample sample(7, 2);
  sample.add_name_in_two_files();
  std::vector<std::string> bams = sample.write(d);
  for (const char* threads : {"0", "3"}) {
    std::vector<std::string> args = {"-f", d / "ref.fa", "-l", d / "sites.bed", "-@", threads, "-m", "1"};
    args.insert(args.end(), bams.begin(), bams.end());
    expect_same_routes(d, args, std::string("-@ ") + threads, true);
  }
}

// The same for a name twice in one file, near enough for one range to hold
// both: a range worker must not take the second record for the first's read.
TEST(OracleReadWindow, ANameTwiceInOneRangeRunsTheScanAgainOnTheReadTable) {
  temp_dir d;
  window_sample sample(8, 1);
  sample.add_name_twice_nearby();
  std::vector<std::string> bams = sample.write(d);
  for (const char* threads : {"0", "1", "3"}) {
    std::vector<std::string> args = {"-f", d / "ref.fa", "-l", d / "sites.bed", "-@", threads, "-m", "1"};
    args.insert(args.end(), bams.begin(), bams.end());
    expect_same_routes(d, args, std::string("-@ ") + threads, true);
  }
}

// A mate outside the -r regions is never seen, nor the SA tag it carries:
// its read stays in the window to the end of the scan, so that the
// alignment that tag names joins it there, with no second scan.
TEST(OracleReadWindow, AMateOutsideTheRegionsKeepsItsReadToTheEnd) {
  temp_dir d;
  window_sample sample(9, 1);
  sample.add_supplementary_past_the_cut();
  std::vector<std::string> bams = sample.write(d);
  for (const char* threads : {"0", "1", "3"}) {
    std::vector<std::string> args = {"-f", d / "ref.fa", "-l", d / "sites.bed", "-@", threads, "-m", "1"};
    args.insert(args.end(), {"-r", "c1:150-1250", "-r", "c2"});
    args.insert(args.end(), bams.begin(), bams.end());
    expect_same_routes(d, args, std::string("-@ ") + threads);
  }
}

// Input that cannot be read twice keeps the read table: the same SAM text
// through standard input and as a file gives the same table, the file
// through the window, standard input through the read table.
TEST(ReadWindow, StandardInputKeepsTheReadTable) {
  temp_dir d;
  std::string first_mates, second_mates;  // six pairs, the second mates after all first ones
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p" + std::to_string(i);
    first_mates += name + "\t99\tchr1\t" + std::to_string(2 + i) + "\t60\t8M\t=\t" + std::to_string(12 + i) +
                   "\t18\tACGTACGT\t*\n";
    second_mates += name + "\t147\tchr1\t" + std::to_string(12 + i) + "\t60\t8M\t=\t" + std::to_string(2 + i) +
                    "\t-18\tGTACGTAC\t*\n";
  }
  const std::string sam = test::small_ref_sq + first_mates + second_mates;
  write_file(d / "in.sam", sam);
  write_file(d / "ref.fa", test::small_ref_fa);
  write_file(d / "sites.bed",
             "chr1\t4\t5\tg\t0\t+\nchr1\t8\t9\tg\t0\t+\nchr1\t14\t15\tg\t1\t+\nchr1\t18\t19\tg\t1\t+\n");
  const std::string run = std::string("CORVEX_TIMING=1 ") + CORVEX_BIN + " -m 1 -l " + (d / "sites.bed") + " ";
  const test::run_result file = run_shell(run + (d / "in.sam") + " 2>" + (d / "file.err"));
  const test::run_result piped = run_shell(run + "- < " + (d / "in.sam") + " 2>" + (d / "piped.err"));
  ASSERT_EQ(file.status, 0);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(file.out, piped.out);
  EXPECT_GT(test::split(file.out, '\n').size(), 4u);
  const std::string file_err = read_file(d / "file.err"), piped_err = read_file(d / "piped.err");
  EXPECT_NE(file_err.find("[timing] read window: 6 reads, 6 handed"), std::string::npos) << file_err;
  EXPECT_EQ(file_err.find("[timing] reads: "), std::string::npos) << file_err;
  EXPECT_EQ(piped_err.find("[timing] read window"), std::string::npos) << piped_err;
  EXPECT_NE(piped_err.find("[timing] reads: 6 records"), std::string::npos) << piped_err;
}

// The points a record names: its end when held, the mate's start, the SA
// tag's starts (a chromosome the header lacks is passed over); a record
// named "*" names none but its own.
TEST(ReadWindow, RecordsNameTheirMatesAndOtherAlignments) {
  const char* text_of_header = "@SQ\tSN:a\tLN:1000\n@SQ\tSN:b\tLN:1000\n";
  sam_hdr_ptr hdr(sam_hdr_parse(std::strlen(text_of_header), text_of_header));
  ASSERT_TRUE(hdr);
  struct reach_case {
    const char* line;
    bool held;
    scan_point until;
  };
  const reach_case cases[] = {
      {"r\t0\ta\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\t*", true, point_of(0, 20)},
      {"r\t0\ta\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\t*", false, point_of(0, 10)},
      {"r\t97\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*", true, point_of(0, 500)},
      {"r\t97\ta\t11\t60\t10M\tb\t5\t0\tACGTACGTAC\t*", true, point_of(1, 4)},
      {"r\t105\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*", true, point_of(0, 20)},  // mate unmapped
      {"r\t97\ta\t11\t60\t10M\t=\t3\t0\tACGTACGTAC\t*", true, point_of(0, 20)},     // mate before
      {"r\t0\ta\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tSA:Z:b,700,+,10M,60,0;a,900,-,10M,3,1;", true, point_of(1, 699)},
      {"r\t0\ta\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tSA:Z:zz,700,+,10M,60,0;a,900,-,10M,3,1;", true, point_of(0, 899)},
      {"*\t97\ta\t11\t60\t10M\tb\t5\t0\tACGTACGTAC\t*\tSA:Z:b,700,+,10M,60,0;", true, point_of(0, 20)},
  };
  for (const reach_case& c : cases) {
    bam1_ptr b(bam_init1());
    kstring_t text{0, 0, nullptr};
    kputs(c.line, &text);
    ASSERT_GE(sam_parse1(&text, hdr.get(), b.get()), 0) << c.line;
    std::free(text.s);
    const int64_t end = bam_endpos(b.get());
    EXPECT_EQ(reach_of(b.get(), end, c.held, hdr.get()).until, c.until) << c.line << (c.held ? " held" : "");
  }
}

// Which records the window sees: every one the depth limit holds, and of
// those it dropped, the ones with an SA tag (the bytes of one inside another
// field's value do not count, nor an SA field that is not text).
TEST(ReadWindow, DroppedRecordsArePassedOverUnlessTheyNameOtherAlignments) {
  const char* text_of_header = "@SQ\tSN:a\tLN:1000\n@SQ\tSN:b\tLN:1000\n";
  sam_hdr_ptr hdr(sam_hdr_parse(std::strlen(text_of_header), text_of_header));
  ASSERT_TRUE(hdr);
  struct needs_case {
    const char* line;
    bool held;
    bool needed;
  };
  const needs_case cases[] = {
      {"r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*", true, true},
      {"r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*", false, false},  // its mate comes later
      {"r\t147\ta\t501\t60\t10M\t=\t11\t0\tACGTACGTAC\t*", false, false},
      {"*\t0\ta\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\t*", true, true},
      {"r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*\tNM:i:0\tSA:Z:b,700,+,10M,60,0;", false, true},
      {"r\t2147\tb\t700\t60\t10M\ta\t501\t0\tACGTACGTAC\t*\tSA:Z:a,11,+,10M,60,0;", false, true},
      {"r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*\tXA:Z:SAZ,b,700;\tNM:i:0", false, false},
      {"r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*\tSA:i:7", false, false},
  };
  for (const needs_case& c : cases) {
    bam1_ptr b(bam_init1());
    kstring_t text{0, 0, nullptr};
    kputs(c.line, &text);
    ASSERT_GE(sam_parse1(&text, hdr.get(), b.get()), 0) << c.line;
    std::free(text.s);
    EXPECT_EQ(window_needs(b.get(), c.held), c.needed) << c.line << (c.held ? " held" : " dropped");
  }
  // The tag at every place a field before it can put it (over two and more
  // steps of the scan for it), and the bytes of one
  // at every place inside a value, up to the record's last byte.
  for (size_t pad = 0; pad < 80; ++pad)
    for (const bool real : {true, false}) {
      const std::string filler = "\tXB:Z:" + std::string(pad, 'x');
      const std::string line = std::string("r\t99\ta\t11\t60\t10M\t=\t501\t0\tACGTACGTAC\t*") + filler +
                               (real ? "\tSA:Z:b,700,+,10M,60,0;" : "SAZ");
      bam1_ptr b(bam_init1());
      kstring_t text{0, 0, nullptr};
      kputs(line.c_str(), &text);
      ASSERT_GE(sam_parse1(&text, hdr.get(), b.get()), 0) << line;
      std::free(text.s);
      EXPECT_EQ(window_needs(b.get(), false), real) << line;
    }
}

}  // namespace
}  // namespace corvex
