// The mistakes that used to give a table, status 0 and no word, through the
// binary: each gives its one line on standard error and its status, and where
// the run goes on, its table is the one the same reads give without the
// mistake (a control run), or at least a whole table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "result_rows.hpp"

namespace corvex {
namespace {

using test::demo_dir;
using test::read_file;
using test::result_rows;
using test::run_corvex;
using test::run_result;
using test::run_shell;
using test::temp_dir;
using test::write_file;

// The demo sample and every broken variant of its inputs, made once.
struct inputs {
  // Declared before d, because members are initialised in the order they are declared and d is
  // filled from dir.path().
  temp_dir dir;
  std::string d;  // dir.path()

  // Builds the whole set with one shell script, so an object that exists has every file the rows
  // below name. A variant that needs a closed folder is copied or indexed first and the folder set
  // to 555 afterwards; the other way round an unprivileged build could not fill it.
  inputs() : d(dir.path()) {
    chmod(d.c_str(), 0755);  // an unprivileged run reads it too
    // set -e ends the script at the first failing command, though a pipeline counts by its last
    // command alone. chmod 644 * runs while the folder holds just the copied files, so it cannot
    // take the search bit from folder.fa or ro, which come later. In ro_bgzip, samtools faidx
    // writes both indexes and the .gzi is then removed, so exactly that one is absent.
    // no_index.bam is a copy without a .bai beside it. In hashes.txt the strand is overwritten
    // before duplicates are dropped by chromosome and position, since a site listed on both
    // strands would otherwise become a repeated line.
    const run_result made = run_shell(
        "set -e; cd " + d + "; cp " + demo_dir + "/ref.fa " + demo_dir + "/ref.fa.fai " + demo_dir +
        "/candidates.txt " + demo_dir + "/sample.bam " + demo_dir + "/sample.bam.bai " + demo_dir +
        "/sample_se.bam .; chmod 644 *\n"
        // References: gzip, bgzip, not FASTA, empty, a folder, one without an index in a read-only folder, and
        // one rewrapped from 60 to 70 columns beside the index of the old layout.
        "gzip -c ref.fa > gzip.fa.gz; bgzip -c ref.fa > bgzip.fa.gz; : > empty.fa; mkdir folder.fa\n"
        "mkdir ro; cp ref.fa ro/; chmod 555 ro\n"
        "mkdir ro_bgzip; cp bgzip.fa.gz ro_bgzip/; samtools faidx ro_bgzip/bgzip.fa.gz; rm ro_bgzip/bgzip.fa.gz.gzi; "
        "chmod 555 ro_bgzip\n"
        "awk '/^>/{if(s!=\"\")w(); print; s=\"\"; next} {s=s $0} END{w()} "
        "function w(){for(i=1;i<=length(s);i+=70) print substr(s,i,70)}' ref.fa > rewrap.fa; "
        "cp ref.fa.fai rewrap.fa.fai\n"
        // Alignments: another build (chr2 shorter in the header), headers with right and wrong checksums,
        // two samples, unpaired reads of another file.
        "samtools view -H sample.bam > h.sam\n"
        "sed 's/SN:chr2\\tLN:90992/SN:chr2\\tLN:90000/' h.sam > other.sam; samtools reheader other.sam sample.bam > "
        "other_build.bam\n"
        "samtools dict ref.fa | grep '^@SQ' > sq.sam; (grep '^@HD' h.sam; cat sq.sam; grep -v '^@HD' h.sam | grep -v "
        "'^@SQ') > m5.sam; samtools reheader m5.sam sample.bam > m5.bam\n"
        "sed 's/\\(SN:chr2\\t.*M5:\\)[0-9a-f]*/\\1d41d8cd98f00b204e9800998ecf8427e/' m5.sam > m5bad.sam; samtools "
        "reheader m5bad.sam sample.bam > m5_other.bam\n"
        "(grep -v '^@RG' h.sam; printf '@RG\\tID:a\\tSM:A\\n@RG\\tID:b\\tSM:B\\n') > rg.sam; samtools reheader rg.sam "
        "sample.bam > two_samples.bam\n"
        "cp sample.bam no_index.bam\n"
        // Candidate lists: a VCF, a VCF column header alone, BED6 scores, all strands '#', chr2 renamed 2,
        // repeated lines.
        "printf "
        "'##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nchr1\\t2293\\trs1\\tT\\tC\\t."
        "\\t.\\t.\\n' > "
        "list.vcf\n"
        "printf '# made by hand\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\nchr1\\t2293\\trs1\\tT\\tC\\n' > headed.vcf\n"
        "awk 'BEGIN{OFS=\"\\t\"} NR%3==2{$5=1000} {print}' candidates.txt > bed6.txt\n"
        "awk 'BEGIN{OFS=\"\\t\"} {$6=\"#\"; print}' candidates.txt | awk '!seen[$1\" \"$3]++' > hashes.txt\n"
        "sed 's/^chr2\\t/2\\t/' candidates.txt > renamed.txt\n"
        // lines 5 and 9 are the sites chr1:2331 and chr1:3360; the list has 630 lines
        "(cat candidates.txt; sed -n '5p;9p' candidates.txt) > repeats.txt\n"
        "printf 'r/1\\t0\\tchr1\\t2290\\t255\\t*\\t*\\t0\\t0\\tAAAAA\\t*\\t2290:2294\\n' > reads.jsam\n");
    // A half-made set would show up later as puzzling mismatches in single rows, so the build
    // stops here with the script's own standard error in the exception.
    if (made.status != 0) throw std::runtime_error("making the inputs failed: " + made.err);
  }
  // Gives the full path of an input; name may lead into a subfolder, as in "ro/ref.fa". Because /
  // binds tighter than +, the expected messages can write "text " + in / "gone.fa" + ": more"
  // without parentheses.
  std::string operator/(const std::string& name) const { return d + "/" + name; }
};

// The tests share one set, so they treat it as read-only input and put files of their own in
// another temp_dir. Call it after the check for samtools and bgzip: the first call runs the
// script, which needs both.
const inputs& shared_inputs() {
  // A function-local static is built on the first call, not at program start, so a skipped test
  // never pays for it. If the constructor throws, the static counts as not built and the next call
  // tries again.
  static const inputs in;
  return in;
}

// Standard error without the statistics summary line.
// The messages of a run less the summary and the count of the bundled list's
// '#' variants that -s 1 and -s 2 cannot score (its own tests are elsewhere).
std::string messages(const std::string& err) {
  std::string out;
  // Lines are matched by the text after their count, so the filter holds for whatever number of
  // variants a list has. Each kept line gets back the newline that split used up, which lets the
  // result be compared with expected messages that end in one.
  for (const std::string& line : test::split(test::without_summary(err), '\n'))
    if (line.find(" variant(s) with strand # cannot get an MI value under -s ") == std::string::npos)
      out += line + "\n";
  return out;
}

// Runs the binary once for each row of a table and compares status, standard error and table with
// what the row expects. A new mistake needs a new row, and a new file in the constructor of inputs
// if no existing variant shows it.
TEST(OracleInputChecks, EachMistakeGetsItsLineAndStatus) {
  // Comes before shared_inputs(), whose script would fail without these programs and turn a skip
  // into an exception.
  if (!test::have_programs({"samtools", "bgzip"})) GTEST_SKIP() << "needs samtools and bgzip";
  const inputs& in = shared_inputs();
  const std::string list = in / "candidates.txt", ref = in / "ref.fa", bam = in / "sample.bam";
  const std::string se = in / "sample_se.bam", jsam = in / "reads.jsam";
  // The part of the message that the -s rows share; each row appends the refused value in quotes
  // and a newline, so "1x" must come back just as it was typed.
  const std::string s_takes =
      "corvex: -s takes 0 (not strand specific), 1 (read 1 from the sense strand) or 2 (read 1 from the antisense "
      "strand), not ";
  const std::string whole = "a whole number from 0 up";
  // The expected counts come from samtools at run time, not from constants, so they follow the
  // demo files. -F 4 leaves out records flagged as unmapped, which makes these the mapped records
  // of each file.
  const std::string mapped = std::to_string(test::samtools_count("-F 4 " + bam)),
                    mapped_se = std::to_string(test::samtools_count("-F 4 " + se));
  // Adding -f 1 keeps the records whose paired flag is set, the N in "N of the M alignment records
  // read are paired".
  const std::string paired = std::to_string(test::samtools_count("-F 4 -f 1 " + bam));
  // The common end of both stale-index messages; the two rows differ in where the reads come from,
  // not in what they must say about the reference.
  const std::string rebuild = "; the file has changed since it was indexed: rebuild the index with samtools faidx\n";
  const std::string ro_ref = in / "ro/ref.fa";

  // Choose the strictest that fits: only also proves that nothing else was printed, last allows
  // progress lines before the fatal one, and has allows other warnings around the expected text.
  enum match_t { only, has, last };  // the message is all of standard error, a line of it, its last line
  // Filled by position, so a row that sets as_user must also write out control, as {} when there
  // is none. Rows that need neither end at match and take the defaults.
  struct row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
    match_t match;
    // Left empty, the run's table is checked by the start of its header line alone.
    std::vector<std::string> control = {};  // a run that must give the same table
    bool as_user = false;                   // permissions do not stop the superuser
  };
  const row rows[] = {
      // Option values: checked before anything is read.
      {"-s 3", {"-s", "3", "-l", list, bam}, 1, s_takes + "\"3\"\n", only},
      {"-s abc", {"-l", list, "--strand", "abc", bam}, 1, s_takes + "\"abc\"\n", only},
      {"-s 1x", {"-l", list, "-s", "1x", bam}, 1, s_takes + "\"1x\"\n", only},
      {"-p 2", {"-p", "2", "-l", list, bam}, 1, "corvex: -p takes 1 (paired-end) or 0 (single-end), not \"2\"\n", only},
      {"-m -1",
       {"-m", "-1", "-l", list, bam},
       1,
       "corvex: -m takes a whole number of reads from 0 up, not \"-1\"\n",
       only},
      {"-m blank",
       {"-m", " 5", "-l", list, bam},
       1,
       "corvex: -m takes a whole number of reads from 0 up, not \" 5\"\n",
       only},
      {"-@ two",
       {"-@", "two", "-l", list, bam},
       1,
       "corvex: -@ takes a whole number of threads from 0 up, not \"two\"\n",
       only},
      {"mapping quality",
       {"--min-mapping-quality", "-5", "-l", list, bam},
       1,
       "corvex: --min-mapping-quality takes " + whole + ", not \"-5\"\n",
       only},
      {"partner alternative reads",
       {"--min-partner-alt", "two", "-l", list, bam},
       1,
       "corvex: --min-partner-alt takes a whole number of reads from 0 up (0: every pair), not \"two\"\n",
       only},
      {"base quality",
       {"--min-base-quality=1.5", "-l", list, bam},
       1,
       "corvex: --min-base-quality takes " + whole + ", not \"1.5\"\n",
       only},
      {"depth",
       {"--max-depth-per-file", "many", "-l", list, bam},
       1,
       "corvex: --max-depth-per-file takes a whole number of reads from 0 up (0: no limit), not \"many\"\n",
       only},
      {"region backwards",
       {"-r", "chr1:900-20", "-l", list, bam},
       1,
       "corvex: -r takes a region chr:beg-end (1-based, inclusive), chr:beg or chr, not \"chr1:900-20\"\n",
       only},
      {"region at 0",
       {"-r", "chr1:0-20", "-l", list, bam},
       1,
       "corvex: -r takes a region chr:beg-end (1-based, inclusive), chr:beg or chr, not \"chr1:0-20\"\n",
       only},

      // An unusable reference stops the run on both paths.
      {"missing reference",
       {"-l", list, "-f", in / "gone.fa", bam},
       1,
       "corvex: cannot use the reference " + in / "gone.fa" + ": No such file or directory\n",
       last},
      {"missing reference, jsam",
       {"-l", list, "-f", in / "gone.fa", "-j", jsam},
       1,
       "corvex: cannot use the reference " + in / "gone.fa" + ": No such file or directory\n",
       last},
      {"folder as reference",
       {"-l", list, "-f", in / "folder.fa", bam},
       1,
       "corvex: cannot use the reference " + in / "folder.fa" + ": Is a directory\n",
       last},
      {"gzip reference",
       {"-l", list, "-f", in / "gzip.fa.gz", bam},
       1,
       "corvex: the reference " + in / "gzip.fa.gz" +
           " is compressed with gzip, whose bases cannot be fetched by position; decompress it, or recompress it "
           "with bgzip\n",
       last},
      {"not FASTA",
       {"-l", list, "-f", list, "-j", jsam},
       1,
       "corvex: the reference " + list + " is not a FASTA file: it does not begin with '>'\n",
       last},
      {"empty reference",
       {"-l", list, "-f", in / "empty.fa", bam},
       1,
       "corvex: the reference " + in / "empty.fa" + " is not a FASTA file: it is empty\n",
       last},
      {"no index, none can be written",
       {"-l", list, "-f", ro_ref, bam},
       1,
       "corvex: the reference " + ro_ref + " has no index " + ro_ref + ".fai, and none can be written in " + in / "ro" +
           ": Permission denied; index it with samtools faidx where it can be written\n",
       last,
       {},
       true},
      {"bgzip reference without its .gzi, none can be written",
       {"-l", list, "-f", in / "ro_bgzip/bgzip.fa.gz", bam},
       1,
       "corvex: the reference " + in / "ro_bgzip/bgzip.fa.gz" + " has no index " + in / "ro_bgzip/bgzip.fa.gz.gzi" +
           ", and none can be written in " + in / "ro_bgzip" +
           ": Permission denied; index it with samtools faidx where it can be written\n",
       last,
       {},
       true},
      {"stale index",
       {"-l", list, "-f", in / "rewrap.fa", bam},
       1,
       "corvex: the index " + in / "rewrap.fa.fai" + " does not match the reference " + in / "rewrap.fa" +
           " (sequence chr1: its first line is not as long as the index says)" + rebuild,
       last},
      {"stale index, jsam",
       {"-l", list, "-f", in / "rewrap.fa", "-j", jsam},
       1,
       "corvex: the index " + in / "rewrap.fa.fai" + " does not match the reference " + in / "rewrap.fa" +
           " (sequence chr1: its first line is not as long as the index says)" + rebuild,
       last},
      {"another build",
       {"-l", list, "-f", ref, in / "other_build.bam"},
       1,
       "[mpileup] chr2 is 90000 bases long in the header of " + in / "other_build.bam" +
           " but 90992 in the reference " + ref + "; the alignments were made against another build\n",
       last},
      {"another build by checksum",
       {"-l", list, "-f", ref, "-s", "2", in / "m5_other.bam"},
       1,
       "[mpileup] chr2: the header of " + in / "m5_other.bam" +
           " gives the checksum M5:d41d8cd98f00b204e9800998ecf8427e, but the sequence in the reference " + ref +
           " has M5:f62f6b098d244b9f2153f0378caf8903; the alignments were made against another build\n",
       last},
      {"matching checksums",
       {"-l", list, "-f", ref, "-s", "2", in / "m5.bam"},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only,
       {"-l", list, "-f", ref, "-s", "2", bam}},
      {"bgzip reference",
       {"-l", list, "-f", in / "bgzip.fa.gz", "-s", "2", bam},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only,
       {"-l", list, "-f", ref, "-s", "2", bam}},
      {"no reference",
       {"-l", list, "-s", "2", bam},
       0,
       "[mpileup] no reference given (-f); every reference base is N\n",
       has},

      // Strand and pairing.
      {"antisense library under -s 1",
       {"-l", list, "-f", ref, "-s", "1", bam},
       0,
       "corvex: -s 1 counts only 2.2% of the bases at +/- sites (-s 1: 936, -s 2: 42390): the library looks "
       "antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, fr-firststrand); use -s 2\n",
       has},
      {"antisense library under -s 2",
       {"-l", list, "-f", ref, "-s", "2", bam},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only},
      {"stranded library under -s 0",
       {"-l", list, "-f", ref, bam},
       0,
       "corvex: -s 0 is in effect, but of the bases at +/- sites -s 1 would count 2.2% (936) and -s 2 97.8% (42390): "
       "the library looks antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, "
       "fr-firststrand); use -s 2\n",
       has},
      {"unstranded single-end under -p 0",
       {"-l", list, "-f", ref, "-p", "0", se},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only},
      {"single-end under -p 1",
       {"-l", list, "-f", ref, se},
       0,
       "corvex: -p 1 (paired-end) is in effect, but none of the " + mapped_se +
           " alignment records read is paired; for single-end reads use -p 0\n",
       has},
      {"paired-end under -p 0",
       {"-l", list, "-f", ref, "-p", "0", "-s", "2", bam},
       0,
       "corvex: -p 0 (single-end) is given, but " + paired + " of the " + mapped +
           " alignment records read are paired; for paired-end reads use -p 1\n",
       has},

      // Candidate lists.
      {"VCF",
       {"-l", in / "list.vcf", "-f", ref, bam},
       1,
       "[bed_read] " + in / "list.vcf" +
           " is a VCF file (line 1), not a candidate list; make a candidate list from it with corvex-candidates "
           "(see \"Making a candidate list\" in the README)\n",
       last},
      {"VCF column header",
       {"-l", in / "headed.vcf", "-j", jsam},
       1,
       "[bed_read] " + in / "headed.vcf" +
           " is a VCF file (line 2), not a candidate list; make a candidate list from it with corvex-candidates "
           "(see \"Making a candidate list\" in the README)\n",
       last},
      {"BED6 scores as flags",
       {"-l", in / "bed6.txt", "-f", ref, "-s", "2", bam},
       0,
       "[bed_read] 210 line(s) of " + in / "bed6.txt" +
           " have a flag (column 5) other than 0 and 1, the first at line 2 (1000); only 1 marks a known "
           "polymorphism (a BED score column is no flag)\n",
       has},
      {"every strand #, -s 1",
       {"-l", in / "hashes.txt", "-f", ref, "-s", "1", bam},
       0,
       "[bed_read] every candidate of " + in / "hashes.txt" +
           " has strand #, and under -s 1 no MI value can be credited to a # variant; give the candidates their "
           "strands (+ or -), or run with -s 0\n",
       has},
      {"every strand #, -s 0",
       {"-l", in / "hashes.txt", "-f", ref, bam},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only},
      {"some chromosomes not in the header",
       {"-l", in / "renamed.txt", "-f", ref, "-s", "2", bam},
       0,
       "[mpileup] candidate chromosomes not named in the header of " + bam + ": 1 of 6 (2); their sites get no reads\n",
       has},
      {"repeated lines",
       {"-l", in / "repeats.txt", "-f", ref, "-s", "2", bam},
       0,
       "[bed_read] 2 line(s) of " + in / "repeats.txt" +
           " repeat the chromosome, position and strand of an earlier line and were dropped: chr1:2331 (+) at line "
           "631, chr1:3360 (+) at line 632\n",
       has},

      // Samples, compatibility options, filters.
      {"two samples",
       {"-l", list, "-f", ref, "-s", "2", in / "two_samples.bam"},
       0,
       "[mpileup] the read groups name 2 samples (SM:A, SM:B); their reads are pooled into one table\n",
       has,
       {"-l", list, "-f", ref, "-s", "2", bam}},
      {"-d, -q, -Q",
       {"-l", list, "-f", ref, "-s", "2", "-d", "5", "--min-MQ", "30", "-Q", "30", bam},
       0,
       "corvex: -d, -q and -Q are accepted for compatibility and have no effect; to filter, use "
       "--max-depth-per-file, --min-mapping-quality and --min-base-quality\n",
       has,
       {"-l", list, "-f", ref, "-s", "2", bam}},
      {"abbreviations written before the filters",
       {"-l", list, "-f", ref, "-s", "2", "--max", "5", "--min-m", "30", bam},
       0,
       "corvex: -d, -q and -Q are accepted",
       has,
       {"-l", list, "-f", ref, "-s", "2", bam}},
      {"quality filters on jsam",
       {"-l", list, "-j", jsam, "--min-mapping-quality", "20", "--max-depth-per-file", "9"},
       0,
       "corvex: --min-mapping-quality, --max-depth-per-file: no effect on jsam input, which holds no qualities and no "
       "pile-up\n",
       has,
       {"-l", list, "-j", jsam}},
      {"-r through the index",
       {"-l", list, "-f", ref, "-s", "2", "-r", "chr1:2000-6000", "-r", "chrX", bam},
       0,
       "[mpileup] 1 samples in 1 input files\n",
       only,
       {"-l", list, "-f", ref, "-s", "2", "--region", "chr1:2,000-6,000", "--reg", "chrX", in / "no_index.bam"}},
  };
  // Control tables by command line. Several rows compare with the same plain -s 2 run, which is
  // then made once instead of once for each row.
  std::map<std::string, std::string> control_tables;
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    // The rows about read-only folders go through the shell helper, because a superuser could
    // write the index there and the run would not fail.
    const run_result r = c.as_user ? test::run_corvex_via_shell(c.args, true) : run_corvex(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    // A successful run is compared without the summary and the notice about # variants, which are
    // not what the row is about. A failed run keeps its standard error whole, so an only row there
    // allows no extra line at all.
    const std::string err = c.status == 0 ? messages(r.err) : r.err;
    switch (c.match) {
      case only: EXPECT_EQ(c.message, err); break;
      // A plain substring search, so a row may give just the beginning of a line, as the one about
      // abbreviations does.
      case has: EXPECT_NE(std::string::npos, err.find(c.message)) << err; break;
      case last: {
        // If standard error is shorter than the message, the unsigned subtraction would wrap to a
        // huge offset and substr would throw. Starting at 0 instead makes the comparison fail
        // normally and show both texts.
        const size_t at = err.size() >= c.message.size() ? err.size() - c.message.size() : 0;
        EXPECT_EQ(c.message, err.substr(at)) << err;
        break;
      }
    }
    if (c.status != 0) {
      // A run that fails must not leave part of a table on standard output, where a pipeline could
      // take it for a result. There is no table to look at after this, hence the continue.
      EXPECT_EQ("", r.out);
      continue;
    }
    // rfind with position 0 can match nowhere but at the start, so this asks whether the output
    // begins with the table's header.
    EXPECT_EQ(0u, r.out.rfind("chr\tcoor\t", 0));
    if (!c.control.empty()) {
      // The arguments joined by spaces serve as the cache key; order matters, so the same options
      // in another order are run again.
      std::string key;
      for (const std::string& a : c.control) key += a + " ";
      if (!control_tables.count(key)) control_tables[key] = run_corvex(c.control).out;
      // Compared as whole text, so a changed digit, row order or column fails, not just a missing
      // row.
      EXPECT_EQ(control_tables[key], r.out) << "the table differs from the control run's";
    }
  }
}

// The shares the strand check prints are the bases that the tables of -s 1
// and -s 2 count at '+' and '-' variants (their totN), summed.
TEST(OracleInputChecks, StrandSharesAreWhatEachModeCounts) {
  if (!test::have_programs({"samtools", "bgzip"})) GTEST_SKIP() << "needs samtools and bgzip";
  const inputs& in = shared_inputs();
  // Runs the demo sample under the given -s mode and adds up totN over its stranded rows. Rows
  // with strand # are left out because the message speaks of bases at +/- sites. The sum is
  // returned as text, to be compared with the digits as the message prints them.
  auto stranded_total = [&](const char* mode) {
    const run_result r = run_corvex({"-l", in / "candidates.txt", "-f", in / "ref.fa", "-s", mode, in / "sample.bam"});
    EXPECT_EQ(0, r.status);
    unsigned long long n = 0;
    for (const auto& [key, row] : result_rows(r.out))
      if (row.col("strand") == "+" || row.col("strand") == "-") n += std::stoull(row.col("totN"));
    return std::to_string(n);
  };
  const std::string s1 = stranded_total("1"), s2 = stranded_total("2");
  // These two numbers also stand in the strand messages of the table above. Here they are derived
  // from the result tables, so if the demo sample changes, both places have to change together.
  EXPECT_EQ("936", s1);
  EXPECT_EQ("42390", s2);
}

// A region restricts the evidence exactly: the rows inside are those of a run
// over the candidates inside alone; the rows outside have no counts and no MI;
// with an index fewer records are read (the pairing line counts them).
TEST(OracleInputChecks, RegionsRestrictTheEvidence) {
  if (!test::have_programs({"samtools", "bgzip"})) GTEST_SKIP() << "needs samtools and bgzip";
  const inputs& in = shared_inputs();
  // The shorter candidate list goes into a folder of this test's own, leaving the shared inputs as
  // they were.
  temp_dir d;
  // Column 3 is compared with both ends included, as -r does: sites at 2000 and at 6000 are
  // inside, 1999 and 6001 are not. chrX is taken whole, matching the second region.
  ASSERT_EQ(0, run_shell("awk '($1==\"chr1\" && $3>=2000 && $3<=6000) || $1==\"chrX\"' " + in / "candidates.txt" +
                         " > " + d / "inside.txt")
                   .status);
  // The library is paired, so -p 0 is deliberately wrong: it brings out the pairing warning, whose
  // record count the end of this test reads. All three runs share these options, so they differ
  // just in list, file and regions.
  const std::vector<std::string> common = {"-f", in / "ref.fa", "-s", "2", "-p", "0"};
  // With regions set, both -r options are added, so the regions always match the awk filter above;
  // change one and the other must follow.
  auto run = [&](const std::string& list, const std::string& bam, bool regions) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-l", list});
    if (regions) args.insert(args.end(), {"-r", "chr1:2000-6000", "-r", "chrX"});
    args.push_back(bam);
    return run_corvex(args);
  };
  // cut has regions and an index, inside has the short list and no regions, and no_index has the
  // regions on a file that must be read from end to end.
  const run_result cut = run(in / "candidates.txt", in / "sample.bam", true);
  const run_result inside = run(d / "inside.txt", in / "sample.bam", false);
  const run_result no_index = run(in / "candidates.txt", in / "no_index.bam", true);
  // Stops here if a run failed, since comparing its empty table would only bury the cause.
  ASSERT_EQ(0, cut.status) << cut.err;
  ASSERT_EQ(0, inside.status) << inside.err;
  // The index may change how reads are found but not which are counted, so the two tables must be
  // identical text.
  EXPECT_EQ(cut.out, no_index.out);

  // The rows of the short-list run by key; whether a key is present decides if a row of the cut
  // run lies inside the regions.
  const auto want = result_rows(inside.out);
  // Both counters guard against a test that passes because one of the branches below was hardly
  // entered.
  size_t outside = 0, counted = 0;
  for (const auto& [key, row] : result_rows(cut.out)) {
    const auto it = want.find(key);
    // A candidate outside the regions keeps its row in the table, but with zero for each base and
    // -1 for ifmi.
    if (it == want.end()) {
      ++outside;
      EXPECT_EQ("0 0 0 0", row.acgt()) << key;
      EXPECT_EQ("-1", row.col("ifmi")) << key;
      continue;
    }
    // The comparison gives 0 or 1, so this counts the inside rows that have any reads at all.
    counted += row.col("totN") != "0";
    // All columns must agree, which shows that the reads outside the regions leave no trace in the
    // rows inside.
    EXPECT_EQ(it->second.cols, row.cols) << key;
  }
  // Of the 630 candidates, more than 400 must fall outside, and more than 50 of those inside must
  // have reads; otherwise the equalities above would prove little.
  EXPECT_GT(outside, 400u);
  EXPECT_GT(counted, 50u);

  // "-p 0 ... N of the M alignment records read are paired": M through the index is the records in the regions.
  auto records_read = [](const std::string& err) {
    // " of the " is 8 characters long, so the number starts at at + 8 and runs to the next space.
    // In "12 of the 40 alignment", at is 2, the number starts at 10, the next space is at 12, and
    // the length is 12 - 2 - 8 = 2, giving "40". If the phrase is missing the result is empty,
    // which no count equals.
    const size_t at = err.find(" of the ");
    return at == std::string::npos ? std::string() : err.substr(at + 8, err.find(' ', at + 8) - at - 8);
  };
  // samtools selects by overlap, so a read that starts before 2000 and reaches into the region
  // counts as well. The two regions are on different chromosomes, so no record is counted twice.
  const std::string in_regions =
      std::to_string(test::samtools_count("-F 4 " + in / "sample.bam" + " chr1:2000-6000 chrX"));
  EXPECT_EQ(in_regions, records_read(cut.err)) << cut.err;
  // Without an index the whole file passes through, so M is the number of mapped records in the
  // file, although the table is the same as with the index.
  EXPECT_EQ(std::to_string(test::samtools_count("-F 4 " + in / "sample.bam")), records_read(no_index.err))
      << no_index.err;
}

}  // namespace
}  // namespace corvex
