// The pile-up driver end to end: input files, their headers, the -b list, the
// sample count, the reference context and the failures that end a run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "error.hpp"
#include "fixtures.hpp"
#include "result_rows.hpp"

namespace corvex {
namespace {

using test::read_file;
using test::result_rows;
using test::run_corvex;
using test::run_shell;
using test::small_ref_fa;
using test::small_ref_sq;
using test::temp_dir;
using test::ungapped_record;
using test::without_advice;
using test::write_file;

// Drives run_corvex over small SAM and BAM files and checks its exit status, its messages and the
// table it prints. Each test makes its own fixture, which writes a reference and a candidate list,
// adds input files through sam, and looks up result rows by chromosome, coordinate and strand.
// Damaged or mismatched input must end with status 1 and no table, while a candidate list that
// does not fit the header gives messages and a table of zeros. The Errors test calls the failure
// helpers directly and inspects the exception they throw.
struct fixture {
  temp_dir dir;
  fixture() {
    write_file(dir / "ref.fa", small_ref_fa);
    // The sites are the first, a middle and the last base of chr1, which is 30 long, so the
    // context is tested with a neighbour lacking on either side.
    write_file(dir / "cand.txt", "chr1\t0\t1\tg\t0\t+\nchr1\t9\t10\tg\t0\t+\nchr1\t29\t30\tg\t0\t+\n");
  }
  // Returns the path, ready to be used as an argument. Passing another header lets a test change
  // the sequence list or add read groups while the records stay the same.
  std::string sam(const std::string& name, const std::string& records, const std::string& header = small_ref_sq) {
    write_file(dir / name, header + records);
    return dir / name;
  }
};

// refB, upB and downB.
std::string context(const test::result_row& row) {
  return row.col("refB") + " " + row.col("upB") + " " + row.col("downB");
}

// Reads of both files at each position are summed, and a file without reads
// at a position does not wipe the counts of the others.
TEST(Mpileup, SumsTheFilesAndFillsTheReferenceContext) {
  fixture f;
  const std::string a =
      f.sam("a.sam", ungapped_record("a1", 1, "CAAAAAAAAC") + ungapped_record("a2", 21, "AAAAAAAAAG"));
  const std::string b = f.sam("b.sam", ungapped_record("b1", 1, "GAAAAAAAAA") + ungapped_record("b2", 5, "AAAAAAAAAA"));
  // A header with no records is valid input: it adds nothing to the counts but is still one of the
  // 3 files and samples reported.
  const std::string c = f.sam("c.sam", "");
  auto r = run_corvex({"-l", f.dir / "cand.txt", "-f", f.dir / "ref.fa", a, b, c});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("[mpileup] 3 samples in 3 input files\n", without_advice(r.err));
  auto rows = result_rows(r.out);
  ASSERT_EQ(3u, rows.size());
  // a1 and b1 both start at 1 and give C and G; the other reads start later.
  EXPECT_EQ("0 1 1 0", rows["chr1:1:+"].acgt());
  EXPECT_EQ("2 1 0 0", rows["chr1:10:+"].acgt());  // a1's C; b1's and b2's A
  EXPECT_EQ("0 0 1 0", rows["chr1:30:+"].acgt());
  // Coordinate 1 has no upstream base, the last base no downstream one; the
  // lower-case reference base is written in upper case.
  EXPECT_EQ("A N C", context(rows["chr1:1:+"]));
  EXPECT_EQ("G A G", context(rows["chr1:10:+"]));
  EXPECT_EQ("C A N", context(rows["chr1:30:+"]));

  // Leaving out -f is no error: the run succeeds and the context columns fall back to N.
  auto no_ref = run_corvex({"-l", f.dir / "cand.txt", a, b});
  ASSERT_EQ(0, no_ref.status) << no_ref.err;
  for (const auto& [key, row] : result_rows(no_ref.out)) EXPECT_EQ("N N N", context(row)) << key;
}

TEST(OracleMpileup, FailuresEndTheRunWithoutATable) {
  fixture f;
  const std::string good = f.sam("good.sam", ungapped_record("r", 5, "AAAAAAAAAA"));
  // A BAM of a few thousand reads, damaged in the middle of its records, and
  // the same cut before its end-of-file marker.
  std::string many;
  // Starts cycle through 1 to 20, so the 10-base reads end at 29 at the latest and stay inside
  // chr1. They are out of order here, which is why samtools sorts them below.
  for (int i = 0; i < 3000; ++i) many += ungapped_record("read" + std::to_string(i), 1 + i % 20, "ACGTTGCAAC");
  const std::string big = f.sam("big.sam", many);
  // conv=notrunc makes dd overwrite 200 bytes in the middle and keep the rest, so corrupt.bam
  // still has its end marker and fails while being read. The BGZF end-of-file block is 28 bytes
  // long, so cutting that many leaves the records whole and removes just the marker. The two
  // failures are thus separate.
  ASSERT_EQ(0, run_shell("cd " + f.dir.path() +
                         " && samtools sort -o big.bam big.sam 2>/dev/null && "
                         "cp big.bam corrupt.bam && head -c 200 /dev/zero | "
                         "dd of=corrupt.bam bs=1 seek=$(( $(wc -c < big.bam) / 2 )) conv=notrunc 2>/dev/null && "
                         "head -c $(( $(wc -c < big.bam) - 28 )) big.bam > no-eof.bam")
                   .status);
  // Records refer to sequences by their number in the header. With the order swapped, number 0
  // would mean chr2 in one file and chr1 in the other, so pooling them would count reads at wrong
  // sites.
  const std::string swapped =
      f.sam("swapped.sam", ungapped_record("r", 5, "AAAAAAAAAA"), "@SQ\tSN:chr2\tLN:20\n@SQ\tSN:chr1\tLN:30\n");
  const std::string fewer = f.sam("fewer.sam", ungapped_record("r", 5, "AAAAAAAAAA"), "@SQ\tSN:chr1\tLN:30\n");
  const std::string unsorted =
      f.sam("unsorted.sam", ungapped_record("r1", 8, "AAAAAAAAAA") + ungapped_record("r2", 5, "AAAAAAAAAA"));
  // Both records start at 5, so the position alone looks sorted; it is the chromosome order of the
  // header, chr1 before chr2, that is broken.
  const std::string chroms_back = f.sam("chroms_back.sam", ungapped_record("r1", 5, "AAAAAAAAAA", "chr2") +
                                                               ungapped_record("r2", 5, "AAAAAAAAAA", "chr1"));
  write_file(f.dir / "empty.sam", "");
  const std::string cand = f.dir / "cand.txt";
  struct {
    std::vector<std::string> args;
    // A part of standard error, not the whole: other messages may come before the failure.
    std::string err_has;
  } cases[] = {
      {{"-l", cand}, "[mpileup] no input file/data given\n"},
      {{"-l", cand, good, f.dir / "missing.bam"},
       "[mpileup] failed to open " + f.dir / "missing.bam" + ": No such file or directory\n"},
      {{"-l", cand, f.dir / "empty.sam"}, "[mpileup] fail to read the header of " + f.dir / "empty.sam" + "\n"},
      {{"-l", cand, good, swapped},
       "[mpileup] " + swapped + " lists other reference sequences than " + good +
           ": sequence 1 is \"chr2\" there and \"chr1\" in " + good},
      {{"-l", cand, good, fewer}, "sequence 2 is missing there and \"chr2\" in " + good},
      {{"-l", cand, f.dir / "corrupt.bam"},
       "[mpileup] error reading " + f.dir / "corrupt.bam" + ": the file is truncated or corrupt\n"},
      {{"-l", cand, good, f.dir / "no-eof.bam"},
       "[mpileup] " + f.dir / "no-eof.bam" + " has no end-of-file marker: the file is truncated\n"},
      {{"-l", cand, good, unsorted},
       "[mpileup] " + unsorted + " is not sorted by coordinate: a record at chr1:5 follows one at chr1:8\n"},
      {{"-l", cand, chroms_back},
       "[mpileup] " + chroms_back + " is not sorted by coordinate: a record at chr1:5 follows one at chr2:5\n"},
      {{"-l", f.dir / "no-list.txt", good},
       "[bed_read] Error reading " + f.dir / "no-list.txt" +
           " : No such file or directory\ncorvex: Could not read file \"" + f.dir / "no-list.txt" +
           "\": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_corvex(c.args);
    EXPECT_EQ(1, r.status);
    // No partial table may be printed, even where a good file comes first or the damage sits in
    // the middle of the records.
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.err_has)) << r.err;
  }
  // The whole BAM reads fine.
  ASSERT_EQ(0, run_shell("cd " + f.dir.path() + " && samtools index big.bam").status);
  // The two damaged files were made from this one, so its success shows that they fail because of
  // the damage and not because of their reads.
  EXPECT_EQ(0, run_corvex({"-l", cand, f.dir / "big.bam"}).status);
}

TEST(Errors, SystemFailuresCarryTheirErrorNumber) {
  // Catching the exception by hand gives access to its fields: the exit status, the system error
  // number and the formatted message are checked separately.
  try {
    fail_errno(1, EACCES, "[bed_read] Error reading %s : %s\n", "y", std::strerror(EACCES));
    FAIL() << "fail_errno returned";
  } catch (const fatal_error& e) {
    EXPECT_EQ(1, e.status);
    EXPECT_EQ(EACCES, e.err_no);
    EXPECT_EQ("[bed_read] Error reading y : Permission denied\n", e.message);
  }
  try {
    // 4294967294 is 2^32 - 2, and the argument names what the table holds, in the plural, since it
    // is put straight into the sentence.
    fail_table_full("site pairs");
  } catch (const fatal_error& e) {
    EXPECT_EQ(1, e.status);
    EXPECT_EQ("corvex: more than 4294967294 site pairs; the run is too large for one table\n", e.message);
  }
}

// Chromosome names are compared as written, so "1" does not match "chr1". That is no failure: the
// status is 0 and the site keeps its row, with zero counts, so the messages are what tells the
// user why.
TEST(Mpileup, SaysWhenNoCandidateChromosomeIsInTheHeader) {
  fixture f;
  write_file(f.dir / "numbered.txt", "1\t9\t10\tg\t0\t+\n");
  const std::string in = f.sam("in.sam", ungapped_record("r", 5, "AAAAAAAAAA"));
  auto r = run_corvex({"-l", f.dir / "numbered.txt", in});
  EXPECT_EQ(0, r.status);
  // "1 of 1 (1)" reads as one missing name out of one candidate chromosome, followed by the
  // missing names in brackets. The second message appears because none matched.
  EXPECT_EQ(
      "[mpileup] 1 samples in 1 input files\n"
      "[mpileup] candidate chromosomes not named in the header of " +
          in +
          ": 1 of 1 (1); their sites get no "
          "reads\n"
          "[mpileup] none of the candidate list's chromosomes (such as \"1\") is named in the header of " +
          in + " (which names \"chr1\", ...); no read will be counted\n",
      without_advice(r.err));
  EXPECT_EQ("0 0 0 0", result_rows(r.out)["1:10:+"].acgt());
  // With one candidate chromosome in the header, the others are named.
  write_file(f.dir / "mixed.txt", "1\t9\t10\tg\t0\t+\nchr1\t9\t10\tg\t0\t+\n");
  // Now one of two names matches, so the message counts "1 of 2". Comparing the whole text also
  // shows that the warning about no read being counted is gone.
  EXPECT_EQ("[mpileup] 1 samples in 1 input files\n[mpileup] candidate chromosomes not named in the header of " + in +
                ": 1 of 2 (1); their sites get no reads\n",
            without_advice(run_corvex({"-l", f.dir / "mixed.txt", in}).err));
}

TEST(Mpileup, PositionsWithoutASiteAreReportedOnStandardError) {
  fixture f;
  write_file(f.dir / "wide.txt", "chr1\t5\t10\tg\t0\t+\n");  // region 6..10, one site at 10
  // The read covers 1 to 15. Coordinates 1 to 5 and 11 to 15 lie outside the region and are passed
  // over silently; 6 to 9 are inside it without a site, and 10 has one.
  auto r = run_corvex({"-l", f.dir / "wide.txt", f.sam("in.sam", ungapped_record("r", 1, "AAAAAAAAAAAAAAA"))});
  EXPECT_EQ(0, r.status);
  std::string want = "[mpileup] 1 samples in 1 input files\n";
  for (int i = 6; i < 10; ++i) want += "error : Can't find the snv!\n";
  // The observations at those positions stay in the read table, and the pair
  // stage then reports their pairs; only the evidence messages are checked here.
  const std::string err = without_advice(r.err);
  EXPECT_EQ(want, err.substr(0, want.size()));
  // Looks past the expected prefix for a fifth message, which would mean a position outside the
  // region, or the site itself, had been reported.
  EXPECT_EQ(std::string::npos, err.find("error : Can't find the snv!", want.size()));
  EXPECT_EQ("1 0 0 0", result_rows(r.out)["chr1:10:+"].acgt());
}

// Distinct SM names are counted once over all files, and a file without any counts as one sample
// of its own. So two files of alice are 1 sample, but an unnamed file beside alice makes 2.
TEST(Mpileup, SampleCountFromReadGroups) {
  fixture f;
  const std::string reads = ungapped_record("r", 5, "AAAAAAAAAA");
  auto header = [](const std::string& rg) { return std::string(small_ref_sq) + rg; };
  const std::string plain = f.sam("plain.sam", reads);
  const std::string plain2 = f.sam("plain2.sam", reads);
  const std::string s1 = f.sam("s1.sam", reads, header("@RG\tID:x\tSM:alice\n"));
  // SM comes after another tag here, and the ID differs from the first file's: neither may affect
  // the match on the sample name.
  const std::string s1b = f.sam("s1b.sam", reads, header("@RG\tID:y\tLB:l\tSM:alice\n"));
  const std::string two = f.sam("two.sam", reads, header("@RG\tID:x\tSM:alice\n@RG\tID:y\tSM:bob\n"));
  const std::string no_sm = f.sam("nosm.sam", reads, header("@RG\tID:x\tLB:l\n@RG\tID:y\n"));
  // Samples of different names are pooled on purpose, but said so.
  const std::string pooled =
      "[mpileup] the read groups name 2 samples (SM:alice, SM:bob); their reads are pooled into one table\n";
  struct {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{plain}, "[mpileup] 1 samples in 1 input files\n"},
      {{s1, s1b}, "[mpileup] 1 samples in 2 input files\n"},
      {{two}, "[mpileup] 2 samples in 1 input files\n" + pooled},
      {{two, s1}, "[mpileup] 2 samples in 2 input files\n" + pooled},
      {{no_sm}, "[mpileup] 1 samples in 1 input files\n"},
      {{plain, plain2}, "[mpileup] 2 samples in 2 input files\n"},
      {{plain, s1}, "[mpileup] 2 samples in 2 input files\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-l", f.dir / "cand.txt"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    auto r = run_corvex(args);
    EXPECT_EQ(0, r.status);
    // The whole text is compared, so a pooling notice that should not be there fails the case too.
    EXPECT_EQ(c.message, without_advice(r.err)) << c.files.front();
  }
}

TEST(FileList, TheListReplacesTheCommandLineFiles) {
  fixture f;
  const std::string a = f.sam("a.sam", ungapped_record("r", 5, "AAAAACAAAA"));
  const std::string b = f.sam("b.sam", ungapped_record("s", 5, "AAAAAGAAAA"));
  write_file(f.dir / "list.txt", a + "\n" + b + "\n");
  // b is given both in the list and on the command line. Were the two sources added together,
  // there would be 3 input files and its G at coordinate 10 would count twice; the expected counts
  // are one C and one G.
  auto r = run_corvex({"-l", f.dir / "cand.txt", "-b", f.dir / "list.txt", b});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("[mpileup] 2 samples in 2 input files\n", without_advice(r.err));
  EXPECT_EQ("0 1 1 0", result_rows(r.out)["chr1:10:+"].acgt());
  // The first entry can be read and the second does not exist: one bad line in the list ends the
  // run, and the good file's counts are not printed.
  write_file(f.dir / "bad.txt", a + "\n" + f.dir / "gone.sam\n");
  auto bad = run_corvex({"-l", f.dir / "cand.txt", "-b", f.dir / "bad.txt"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("", bad.out);
}

}  // namespace
}  // namespace corvex
