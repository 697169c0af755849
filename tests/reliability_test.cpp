// Whatever corvex is given, it writes a correct table and exits 0, or writes
// one clear line and exits non-zero without a table.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bases.hpp"
#include "fixtures.hpp"
#include "result_rows.hpp"

namespace corvex {
namespace {

using test::jsam_line;
using test::read_file;
using test::run_corvex;
using test::run_shell;
using test::temp_dir;
using test::ungapped_record;
using test::without_advice;
using test::write_file;

// The last line of a text (the jsam reader reports its files before the table is written).
std::string last_line(const std::string& text) {
  const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t at = text.rfind('\n', end == 0 ? 0 : end - 1);
  return at == std::string::npos || end == 0 ? text : text.substr(at + 1);
}

TEST(BadInput, OutputPathsThatCannotBeWritten) {
  temp_dir dir;
  write_file(dir / "list", "c 1 2 G 1 +\n");
  write_file(dir / "empty.jsam", "");
  for (const auto& [out, reason] : {std::pair{dir / "missing-folder/t.tsv", "No such file or directory"},
                                    std::pair{dir.path(), "Is a directory"}}) {
    auto r = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "-o", out});
    EXPECT_EQ(1, r.status) << out;
    EXPECT_EQ("Can't open " + out + "!\ncorvex: " + out + ": " + reason + "\n", r.err);
    EXPECT_EQ("", r.out);
  }
  // Files that open but refuse the bytes: the run must say so, not succeed.
  for (const std::string out : {"/dev/full", "/proc/version"}) {
    auto r = run_corvex({"-l", dir / "list", "-j", dir / "empty.jsam", "-o", out});
    EXPECT_EQ(1, r.status) << out;
    EXPECT_EQ(0u, last_line(r.err).rfind("error:failed to write the result table to " + out + ": ", 0)) << r.err;
  }
  auto r = run_shell(std::string(CORVEX_BIN) + " -l " + (dir / "list") + " -j " + (dir / "empty.jsam") + " >/dev/full");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("error:failed to write the result table to standard output: No space left on device\n", last_line(r.err));
}

TEST(BadInput, CandidateListsOfEveryShape) {
  temp_dir dir;
  write_file(dir / "empty.jsam", "");
  const std::string long_gene(3 << 20, 'g'), long_junk(3 << 20, 'x');
  // clang-format off
  struct {
    const char* name;
    std::string bytes;
    int status;
    std::string err;    // for a failure: the whole of standard error
    std::string row;    // for a table: a row it must hold ("chr:coor:strand")
  } cases[] = {
      {"empty", "", 0, "", ""},
      {"nul", std::string("c 1 2 G\0x 1 +\n", 14), 0, "", "c:2:+"},
      {"nul-in-name", std::string("c\0d 1 2 G 1 +\nc 5 6 G 1 +\n", 26), 0, "", "c:6:+"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 1, "[bed_read] Parse error reading %s at line 1\n", ""},
      {"binary-later", "c 1 2 G 1 +\n\x01\x02\x03\xff\n", 1, "[bed_read] Parse error reading %s at line 2\n", ""},
      {"megabyte-gene", "c 1 2 " + long_gene + " 1 +\nc 2 3 G 0 +\n", 0, "", "c:3:+"},
      {"megabyte-junk", "c 1 2 G 1 +\nc 2 3 G 1 +\n" + long_junk + "\n", 1, "[bed_read] Parse error reading %s at line 3\n", ""},
      {"huge", "c 1 99999999999 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 1\n", ""},
      {"largest", "c 4294967294 4294967295 G 1 +\n", 0, "", "c:4294967295:+"},
      {"negative", "c 1 2 G 1 +\nc -3 -2 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 2\n", ""},
      {"no-final-newline", "c 1 2 G 1 +", 0, "", "c:2:+"},
      {"crlf-no-final-newline", "c 1 2 G 1 +\r\nc 3 4 G 1 +\r", 0, "", "c:4:+"},
      {"float-end", "c 2147483000 2.14748e+09 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 1\n", ""},
      {"float-start", "c 1 2 G 1 +\nc 2.5 3 G 1 +\n", 1, "[bed_read] Parse error reading %s at line 2\n", ""},
      {"exponent-position", "c 2e9\n", 1, "[bed_read] Parse error reading %s at line 1\n", ""},
      {"glued-gene", "c 1 2G 1 +\n", 1, "[bed_read] Parse error reading %s at line 1\n", ""},
      {"track-line", "track name=x 1.5\nbrowser 1,2\nc 1 2 G 1 +\n", 0, "", "c:2:+"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto r = run_corvex({"-l", dir / c.name, "-j", dir / "empty.jsam"});
    EXPECT_EQ(c.status, r.status);
    std::string want = c.err;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir / c.name);
    if (c.status) {
      // The failure's own line, then the one saying what was expected and found.
      EXPECT_EQ(want, r.err.substr(0, want.size()));
      EXPECT_EQ(0u, r.err.find("[bed_read] line ", want.size()) - want.size()) << r.err;
      EXPECT_EQ(2, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
      EXPECT_EQ("", r.out);
    } else {
      EXPECT_EQ(0u, r.out.rfind("chr\tcoor", 0));
      if (!c.row.empty()) {
        EXPECT_EQ(1u, test::result_rows(r.out).count(c.row)) << r.out.substr(0, 300);
      }
    }
  }
}

// ---- Alignment files, jsam inputs and file lists ----

// A reproducible pseudo-random sequence.
std::string random_bases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = "ACGT"[seed >> 30];
  }
  return s;
}

// The offset of every BGZF block of a file.
std::vector<size_t> bgzf_blocks(const std::string& bytes) {
  std::vector<size_t> starts;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    starts.push_back(at);
    const size_t lo = static_cast<unsigned char>(bytes[at + 16]), hi = static_cast<unsigned char>(bytes[at + 17]);
    at += (lo | hi << 8) + 1;  // BSIZE, the block's size less one
  }
  return starts;
}

// Every malformed input below, made in one folder: a sorted BAM of 6,000 reads
// and its CRAM, whose reference is then moved away, cut copies of both,
// unsorted BAMs, files that hold no alignments, jsam files and file lists.
struct bad_inputs {
  temp_dir dir;
  std::string long_path;  // a copy of the BAM under a name of more than 1,023 bytes

  bad_inputs() {
    chmod(dir.path().c_str(), 0755);  // an unprivileged run reads it too
    const std::string chr1 = random_bases(2000, 7), sq = "@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:500\n";
    std::filesystem::create_directory(dir / "refdir");
    write_file(dir / "refdir/ref.fa", ">chr1\n" + chr1 + "\n>chr2\n" + random_bases(500, 8) + "\n");
    std::string sam = sq;
    for (int i = 0; i < 6000; ++i) {
      const int pos = 1 + i * 1900 / 6000;
      sam += ungapped_record("r" + std::to_string(i), pos, chr1.substr(static_cast<size_t>(pos) - 1, 50));
    }
    write_file(dir / "many.sam", sam);
    write_file(dir / "unsorted.sam", sq + ungapped_record("a", 80, "ACGTA") + ungapped_record("b", 60, "ACGTA"));
    write_file(dir / "chroms-back.sam",
               sq + ungapped_record("a", 10, "ACGTA", "chr2") + ungapped_record("b", 10, "ACGTA"));
    const auto made = run_shell("cd " + dir.path() +
                                " && samtools faidx refdir/ref.fa && samtools sort -o many.bam many.sam 2>&1"
                                " && samtools view -b -o unsorted.bam unsorted.sam"
                                " && samtools view -b -o chroms-back.bam chroms-back.sam"
                                " && samtools view -C -T refdir/ref.fa -o many.cram many.bam && mv refdir moved");
    if (made.status != 0) throw std::runtime_error("samtools failed: " + made.out + made.err);

    const std::string bam = read_file(dir / "many.bam");
    const std::vector<size_t> blocks = bgzf_blocks(bam);  // the header's block, then the records'
    if (blocks.size() < 6) throw std::runtime_error("the BAM has too few blocks to cut");
    write_file(dir / "cut-in-block.bam", bam.substr(0, blocks[2] + (blocks[3] - blocks[2]) / 2));
    write_file(dir / "cut-between-blocks.bam", bam.substr(0, blocks[3]));
    write_file(dir / "cut-in-header.bam", bam.substr(0, blocks[1] / 2));
    const std::string cram = read_file(dir / "many.cram");
    write_file(dir / "no-eof.cram", cram.substr(0, cram.size() - 38));  // the end-of-file container
    // A CRAM of six containers, cut where its second begins (the offsets from its index).
    const auto sliced = run_shell("cd " + dir.path() +
                                  " && samtools view -C -T moved/ref.fa --output-fmt-option seqs_per_slice=1000"
                                  " -o sliced.cram many.bam && samtools index sliced.cram"
                                  " && gzip -dc sliced.cram.crai | cut -f 4 | sort -n | uniq");
    if (sliced.status != 0) throw std::runtime_error("samtools failed: " + sliced.err);
    std::istringstream offsets(sliced.out);
    size_t first = 0, second = 0;
    if (!(offsets >> first >> second)) throw std::runtime_error("the sliced CRAM has one container: " + sliced.out);
    write_file(dir / "cut-container.cram", read_file(dir / "sliced.cram").substr(0, second));
    write_file(dir / "empty.sam", "");
    write_file(dir / "empty.bam", "");
    write_file(dir / "text.txt", "hello\nworld\n");
    write_file(dir / "reads.fq", "@r1\nACGT\n+\nIIII\n");
    write_file(dir / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1", 20));

    // A bgzip-compressed reference with its .fai but not its .gzi, in a folder
    // that cannot be written.
    std::filesystem::create_directory(dir / "bgzf-ref");
    const std::string fasta = ">chr1\n" + chr1 + "\n";
    BGZF* z = bgzf_open((dir / "bgzf-ref/ref.fa.gz").c_str(), "w");
    if (!z || bgzf_write(z, fasta.data(), fasta.size()) < 0 || bgzf_close(z) != 0)
      throw std::runtime_error("cannot write a bgzip file");
    const auto indexed =
        run_shell("cd " + dir.path() + " && samtools faidx bgzf-ref/ref.fa.gz 2>&1 && rm bgzf-ref/ref.fa.gz.gzi");
    if (indexed.status != 0) throw std::runtime_error("samtools faidx failed: " + indexed.out);
    chmod((dir / "bgzf-ref").c_str(), 0555);

    write_file(dir / "cand.txt", "chr1\t99\t100\tg\t0\t+\nchr1\t1499\t1500\tg\t0\t+\n");
    write_file(dir / "empty.txt", "");
    write_file(dir / "numbered.txt", "1\t99\t100\tg\t0\t+\n");
    write_file(dir / "mixed.txt", "chrZ\t4\t5\tg\t0\t+\nchr1\t99\t100\tg\t0\t+\n");

    const std::string good = jsam_line("g/1", "0", "chr1", "AC", "99:100", 13);
    write_file(dir / "empty.jsam", "");
    write_file(dir / "short.jsam", "r/1\t0\tchr1\tA\n");
    write_file(dir / "nul.jsam", good + std::string("r/1\t0\tchr1\t1\0\t*\t*\t0\t0\tAC\t*\t99:100\n", 34));
    write_file(dir / "letters.jsam", jsam_line("r/1", "0", "chr1", "AC", "x:100", 13));
    write_file(dir / "beyond.jsam", jsam_line("r/1", "0", "chr1", "A", "99:100", 13));
    std::filesystem::create_directories(dir / "jdir/sub");
    write_file(dir / "jdir/ok.jsam", good);
    write_file(dir / "jdir/sub/deep.jsam", good);
    std::filesystem::create_directory(dir / "jlocked");
    write_file(dir / "jlocked/ok.jsam", good);
    write_file(dir / "jlocked/locked.jsam", good);
    chmod((dir / "jlocked/locked.jsam").c_str(), 0);
    std::filesystem::create_directory(dir / "jfifo");
    write_file(dir / "jfifo/ok.jsam", good);
    if (mkfifo((dir / "jfifo/pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    std::string lines;
    for (int i = 0; i < 20000; ++i)
      lines += jsam_line("r" + std::to_string(i) + "/1", "0", "chr1", random_bases(20, static_cast<uint32_t>(i)),
                         "90:109", 13);
    gzFile gz = gzopen((dir / "cut.jsam.gz").c_str(), "wb");
    gzwrite(gz, lines.data(), static_cast<unsigned>(lines.size()));
    gzclose(gz);
    const std::string whole = read_file(dir / "cut.jsam.gz");
    write_file(dir / "cut.jsam.gz", whole.substr(0, whole.size() / 2));

    write_file(dir / "list-missing.txt", dir / "many.bam" + "\n" + dir / "gone.bam" + "\n");
    write_file(dir / "list-binary.txt", std::string("\x01\x02garbage\n", 10));
    write_file(dir / "list-blank.txt", "\n \n");
    long_path = dir.path();
    for (int i = 0; i < 5; ++i) long_path += "/" + std::string(250, static_cast<char>('a' + i));
    std::filesystem::create_directories(long_path);
    long_path += "/many.bam";
    std::filesystem::copy_file(dir / "many.bam", long_path);
    write_file(dir / "list-long.txt", long_path + "\n");
  }
};

TEST(OracleBadInput, MalformedInputsGetOneLineAndAStatus) {
  bad_inputs f;
  const temp_dir& d = f.dir;
  // No reference may be looked up anywhere but where the test says.
  setenv("REF_PATH", (d / "no-ref-path").c_str(), 1);
  setenv("REF_CACHE", (d / "no-ref-cache").c_str(), 1);
  enum match_t { whole, last, has };  // how the message is compared with standard error (less the MI summary)
  // clang-format off
  struct row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
    match_t match;
    bool as_user = false;  // run unprivileged, since permissions do not stop the superuser
    std::string piped = {};  // a file given on standard input through a pipe
  };
  // clang-format on
  const std::string cand = d / "cand.txt", one_sample = "[mpileup] 1 samples in 1 input files\n";
  const std::string cram_fails = "[mpileup] error reading " + d / "many.cram" +
                                 ": the file is truncated or corrupt, or the reference it was compressed against is "
                                 "missing or different (name it with -f)\n";
  auto no_eof = [&](const std::string& name) {
    return "[mpileup] " + d / name + " has no end-of-file marker: the file is truncated\n";
  };
  const std::string not_read = "error : 1 jsam input(s) could not be read; no table written\n";
  const std::string bgzf_ref = d / "bgzf-ref/ref.fa.gz";
  const std::string no_gzi = "corvex: the reference " + bgzf_ref + " has no index " + bgzf_ref +
                             ".gzi, and none can be written in " + d / "bgzf-ref" +
                             ": Permission denied; index it with samtools faidx where it can be written\n";
  // clang-format off
  const row rows[] = {
      // Empty files.
      {"empty SAM", {"-l", cand, d / "empty.sam"}, 1, "[mpileup] fail to read the header of " + d / "empty.sam" + "\n", whole},
      {"empty BAM", {"-l", cand, d / "empty.bam"}, 1, "[mpileup] fail to read the header of " + d / "empty.bam" + "\n", whole},
      {"empty candidate list", {"-l", d / "empty.txt", d / "many.bam"}, 0, one_sample, whole},
      {"empty jsam", {"-l", cand, "-j", d / "empty.jsam"}, 0,
       "Reading " + d / "empty.jsam" + "...\nafter read\nError : no reference given (-f); every reference base is N\n", whole},
      // Cut files.
      {"BAM cut in a block", {"-l", cand, d / "cut-in-block.bam"}, 1, no_eof("cut-in-block.bam"), last},
      {"BAM cut in a block, through a pipe", {"-l", cand, "-"}, 1,
       "[mpileup] error reading -: the file is truncated or corrupt\n", last, false, d / "cut-in-block.bam"},
      {"BAM cut between blocks", {"-l", cand, d / "cut-between-blocks.bam"}, 1, no_eof("cut-between-blocks.bam"), last},
      {"BAM cut between blocks, through a pipe", {"-l", cand, "-"}, 1,
       "[mpileup] - has no end-of-file marker: the file is truncated\n", last, false, d / "cut-between-blocks.bam"},
      {"BAM cut in its header", {"-l", cand, d / "cut-in-header.bam"}, 1, no_eof("cut-in-header.bam"), last},
      {"CRAM without its last container", {"-l", cand, "-f", d / "moved/ref.fa", d / "no-eof.cram"}, 1,
       no_eof("no-eof.cram"), last},
      {"CRAM cut at a container boundary", {"-l", cand, "-f", d / "moved/ref.fa", d / "cut-container.cram"}, 1,
       no_eof("cut-container.cram"), last},
      // Through a pipe, with and without decoding threads: nothing tells but the missing marker.
      {"CRAM without its last container, through a pipe", {"-l", cand, "-f", d / "moved/ref.fa", "-"}, 1,
       "[mpileup] - has no end-of-file marker: the file is truncated\n", last, false, d / "no-eof.cram"},
      {"CRAM without its last container, through a pipe, 1 thread", {"-@", "1", "-l", cand, "-f", d / "moved/ref.fa", "-"},
       1, "[mpileup] - has no end-of-file marker: the file is truncated\n", last, false, d / "no-eof.cram"},
      {"CRAM cut at a container boundary, through a pipe", {"-l", cand, "-f", d / "moved/ref.fa", "-"}, 1,
       "[mpileup] - has no end-of-file marker: the file is truncated\n", last, false, d / "cut-container.cram"},
      {"CRAM cut at a container boundary, through a pipe, 3 threads",
       {"-@", "3", "-l", cand, "-f", d / "moved/ref.fa", "-"}, 1,
       "[mpileup] - has no end-of-file marker: the file is truncated\n", last, false, d / "cut-container.cram"},
      {"whole CRAM through a pipe, 2 threads", {"-@", "2", "-l", cand, "-f", d / "moved/ref.fa", "-"}, 0, one_sample,
       whole, false, d / "many.cram"},
      // Files that hold no alignments.
      {"text", {"-l", cand, d / "text.txt"}, 1,
       "[mpileup] " + d / "text.txt" + " is not a SAM, BAM or CRAM file: it reads as unknown text\n", whole},
      {"FASTA", {"-l", cand, d / "moved/ref.fa"}, 1,
       "[mpileup] " + d / "moved/ref.fa" + " is not a SAM, BAM or CRAM file: it reads as FASTA sequence text\n", whole},
      {"FASTQ", {"-l", cand, d / "reads.fq"}, 1,
       "[mpileup] " + d / "reads.fq" + " is not a SAM, BAM or CRAM file: it reads as FASTQ sequence text\n", whole},
      {"binary", {"-l", cand, d / "image.png"}, 1,
       "[mpileup] failed to open " + d / "image.png" + ": not a SAM, BAM or CRAM file\n", last},
      // Chromosomes of the header and of the list.
      {"no list chromosome in the header", {"-l", d / "numbered.txt", d / "many.bam"}, 0,
       one_sample + "[mpileup] candidate chromosomes not named in the header of " + d / "many.bam" +
           ": 1 of 1 (1); their sites get no reads\n[mpileup] none of the candidate list's chromosomes (such as \"1\") is named in the header of " +
           d / "many.bam" + " (which names \"chr1\", ...); no read will be counted\n", whole},
      {"some list chromosomes not in the header, some header ones not in the list", {"-l", d / "mixed.txt", d / "many.bam"}, 0,
       one_sample + "[mpileup] candidate chromosomes not named in the header of " + d / "many.bam" +
           ": 1 of 2 (chrZ); their sites get no reads\n", whole},
      // Unsorted files.
      {"position going backwards", {"-l", cand, d / "unsorted.bam"}, 1,
       one_sample + "[mpileup] " + d / "unsorted.bam" + " is not sorted by coordinate: a record at chr1:60 follows one at chr1:80\n", whole},
      {"chromosomes out of header order", {"-l", cand, d / "chroms-back.bam"}, 1,
       one_sample + "[mpileup] " + d / "chroms-back.bam" + " is not sorted by coordinate: a record at chr1:10 follows one at chr2:10\n", whole},
      // A CRAM whose reference was moved away.
      {"CRAM, no -f", {"-l", cand, d / "many.cram"}, 1, cram_fails, last},
      {"CRAM, -f where the reference was", {"-l", cand, "-f", d / "refdir/ref.fa", d / "many.cram"}, 1,
       "corvex: cannot use the reference " + d / "refdir/ref.fa" + ": No such file or directory\n", whole},
      {"CRAM, -f where the reference is", {"-l", cand, "-f", d / "moved/ref.fa", d / "many.cram"}, 0, one_sample, whole},
      // A reference htslib's loader would crash on (run unprivileged: the folder does not stop the superuser).
      {"bgzip FASTA without .gzi in a read-only folder", {"-l", cand, "-f", bgzf_ref, d / "many.bam"}, 1,
       no_gzi, whole, true},
      {"bgzip FASTA without .gzi in a read-only folder, jsam", {"-l", cand, "-f", bgzf_ref, "-j", d / "empty.jsam"}, 1,
       no_gzi, whole, true},
      // File lists.
      {"-b list naming a missing file", {"-l", cand, "-b", d / "list-missing.txt"}, 1,
       "The file list \"" + d / "list-missing.txt" + "\" appears broken, could not locate: " + d / "gone.bam" + "\n", whole},
      {"-b list of non-printable bytes", {"-l", cand, "-b", d / "list-binary.txt"}, 1,
       "Does the file \"" + d / "list-binary.txt" + "\" really contain a list of files and do all exist?\n", whole},
      {"-b list of blank lines", {"-l", cand, "-b", d / "list-blank.txt"}, 1, "No files read from " + d / "list-blank.txt" + "\n", whole},
      {"-b list that is missing", {"-l", cand, "-b", d / "no-list.txt"}, 1, d / "no-list.txt" + ": No such file or directory\n", whole},
      {"-b list of a name over 1,023 bytes", {"-l", cand, "-b", d / "list-long.txt"}, 0, one_sample, whole},
      // jsam inputs.
      {"jsam short line", {"-l", cand, "-j", d / "short.jsam"}, 0,
       "error : " + d / "short.jsam" + " line 1: fewer than 12 fields; line skipped\n", has},
      {"jsam NUL byte", {"-l", cand, "-j", d / "nul.jsam"}, 0,
       "error : " + d / "nul.jsam" + " line 2: fewer than 12 fields; line skipped\n", has},
      {"jsam non-numeric block", {"-l", cand, "-j", d / "letters.jsam"}, 0,
       "error : " + d / "letters.jsam" + " line 1: block \"x:100\" is not first:last with 1 <= first <= last <= "
           "4294967295; it and the later blocks of the line are skipped\n", has},
      {"jsam block beyond the sequence", {"-l", cand, "-j", d / "beyond.jsam"}, 0,
       "error : " + d / "beyond.jsam" + " line 1: the sequence of r/1 is shorter than its blocks; 1 covered site(s) "
           "beyond its end skipped\n", has},
      {"directory inside a -j directory", {"-l", cand, "-j", d / "jdir"}, 0,
       "Reading " + d / "jdir/sub" + "...\nafter read\n", has},
      {"FIFO inside a -j directory", {"-l", cand, "-j", d / "jfifo"}, 0,
       "error : " + d / "jfifo/pipe" + " is not a regular file; skipped\n", has},
      {"unreadable entry of a -j directory", {"-l", cand, "-j", d / "jlocked"}, 1, not_read, last, true},
      {"missing jsam", {"-l", cand, "-j", d / "gone.jsam"}, 1, not_read, last},
      {"jsam.gz cut short", {"-l", cand, "-j", d / "cut.jsam.gz"}, 1,
       "Error : Failed to read " + d / "cut.jsam.gz" + ": unexpected end of file\n", last},
  };
  // clang-format on
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const test::run_result r =
        c.as_user || !c.piped.empty() ? test::run_corvex_via_shell(c.args, c.as_user, c.piped) : run_corvex(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    const std::string err = without_advice(r.err);
    switch (c.match) {
      case whole: EXPECT_EQ(c.message, err); break;
      case last: EXPECT_EQ(c.message, last_line(err)) << err; break;
      case has: EXPECT_NE(std::string::npos, err.find(c.message)) << err; break;
    }
    if (c.status != 0) {
      EXPECT_EQ("", r.out);
    } else {
      EXPECT_EQ(0u, r.out.rfind("chr\tcoor", 0)) << r.out;
    }
  }
  // What the CRAM and the file list gave is what the BAM gives.
  const auto bam = run_corvex({"-l", cand, "-f", d / "moved/ref.fa", d / "many.bam"});
  ASSERT_EQ(0, bam.status);
  EXPECT_NE("0 0 0 0", test::result_rows(bam.out)["chr1:1500:+"].acgt());
  EXPECT_EQ(bam.out, run_corvex({"-l", cand, "-f", d / "moved/ref.fa", d / "many.cram"}).out);
  EXPECT_EQ(bam.out, run_corvex({"-l", cand, "-f", d / "moved/ref.fa", "-b", d / "list-long.txt"}).out);
}

// Reads named "*" carry no name: six of them over two sites are six reads,
// which pair their own two observations once each, on both evidence paths;
// taken as one read they would pair all twelve with each other.
TEST(DegenerateNames, ReadsNamedStarAreEachTheirOwnRead) {
  temp_dir dir;
  const std::string chr1 = random_bases(300, 5);
  write_file(dir / "ref.fa", ">chr1\n" + chr1 + "\n");
  write_file(dir / "sites.txt", "chr1\t99\t100\tg\t0\t+\nchr1\t199\t200\tg\t0\t+\n");
  std::string sam = "@SQ\tSN:chr1\tLN:300\n", jsam;
  for (int i = 0; i < 6; ++i) {
    sam += ungapped_record("*", 60, chr1.substr(59, 150));
    jsam += jsam_line("*/1", "0", "chr1", chr1.substr(59, 150), "60:209", 13);
  }
  write_file(dir / "reads.sam", sam);
  write_file(dir / "reads.jsam", jsam);
  const int32_t b100 = CX_base_index(chr1[99]), b200 = CX_base_index(chr1[199]);
  std::string counts100;
  for (int32_t b = 0; b < 4; ++b) counts100 += std::string(b ? " " : "") + (b == b100 ? "6" : "0");
  const std::vector<std::vector<std::string>> paths = {{dir / "reads.sam"}, {"-j", dir / "reads.jsam"}};
  for (const auto& evidence : paths) {
    SCOPED_TRACE(evidence.back());
    std::vector<std::string> args = {"-l", dir / "sites.txt", "-f", dir / "ref.fa"};
    args.insert(args.end(), evidence.begin(), evidence.end());
    setenv("CORVEX_PAIR_DUMP", (dir / "pairs.tsv").c_str(), 1);
    const auto r = run_corvex(args);
    unsetenv("CORVEX_PAIR_DUMP");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(counts100, test::result_rows(r.out)["chr1:100:+"].acgt());
    // One pair, 100 with 200, seen by each of the six reads in one cell.
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : test::split(read_file(dir / "pairs.tsv"), '\n'))
      rows.push_back(test::split(line, '\t'));
    ASSERT_EQ(1u, rows.size()) << read_file(dir / "pairs.tsv");
    ASSERT_EQ(22u, rows[0].size());
    EXPECT_EQ("100 200", rows[0][1] + " " + rows[0][2]);
    for (int c = 0; c < 16; ++c)
      EXPECT_EQ(c == b100 * 4 + b200 ? "6" : "0", rows[0][6 + static_cast<size_t>(c)]) << "cell " << c;
  }
}

// How often a whole line occurs in a text.
size_t lines_equal_to(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size() + 1)
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

// A message repeated per position, per pair or per line is written 100 times,
// then counted: the counts below are worked out by hand.
TEST(BadInput, RepeatedMessagesAreCappedAndCounted) {
  temp_dir dir;
  // One region of 120 positions (11 to 130) whose only site is 130, under one
  // read of 200 bases: 119 positions have no site; of the C(120, 2) = 7,140
  // pairs of positions, 7,021 miss both sites and 119 miss one, so 14,161
  // lookups fail in the pair stage and as many in the MI stage.
  const std::string chr1 = random_bases(300, 3);
  write_file(dir / "ref.fa", ">chr1\n" + chr1 + "\n");
  write_file(dir / "wide.txt", "chr1\t10\t130\tg\t0\t+\n");
  write_file(dir / "one.sam", "@SQ\tSN:chr1\tLN:300\n" + ungapped_record("r", 1, chr1.substr(0, 200)));
  // 130 lines of one site: 129 repeats.
  std::string repeated;
  for (int i = 0; i < 130; ++i) repeated += "chr1\t9\t10\tg\t0\t+\n";
  write_file(dir / "repeated.txt", repeated);
  // 150 jsam lines of too few fields.
  std::string short_lines;
  for (int i = 0; i < 150; ++i) short_lines += "r/1\t0\tchr1\n";
  write_file(dir / "short.jsam", short_lines);
  write_file(dir / "empty.jsam", "");
  // clang-format off
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;  // a whole line, or its start for messages naming a line
    std::string kind;     // how the count line names it
    size_t total;         // messages of the kind a run brings
  } cases[] = {
      {"positions of a region without a site", {"-l", dir / "wide.txt", "-f", dir / "ref.fa", dir / "one.sam"},
       "error : Can't find the snv!", "error : Can't find the snv!", 119},
      {"pairs of positions without a site", {"-l", dir / "wide.txt", "-f", dir / "ref.fa", dir / "one.sam"},
       "error:Can't find snv in ss!i", "error:Can't find snv in ss!i", 14161},
      {"pairs without a site, MI stage", {"-l", dir / "wide.txt", "-f", dir / "ref.fa", dir / "one.sam"},
       "error:Can't find the snv from ss!", "error:Can't find the snv from ss!", 14161},
      {"repeated candidate lines", {"-l", dir / "repeated.txt", "-j", dir / "empty.jsam"}, "error: repeat snv",
       "error: repeat snv", 129},
      {"short jsam lines", {"-l", dir / "wide.txt", "-j", dir / "short.jsam"}, "", "fewer than 12 fields; line skipped",
       150},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run_corvex(c.args);
    ASSERT_EQ(0, r.status) << r.err.substr(0, 500);
    size_t shown = 0;
    if (!c.message.empty()) {
      shown = lines_equal_to(r.err, c.message);
    } else {
      for (size_t at = 0; (at = r.err.find(": fewer than 12 fields; line skipped\n", at)) != std::string::npos; ++at)
        ++shown;
    }
    EXPECT_EQ(std::min<size_t>(c.total, 100), shown);
    EXPECT_EQ(1u, lines_equal_to(
                      r.err, std::to_string(c.total - 100) + " more messages like \"" + c.kind + "\" were not shown"))
        << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
  }
}

// Counters past 16 bits: a site covered by 70,000 reads, and two sites
// covered together by 140,000 reads, so that a joint cell (70,000), the
// per-site totals and the joint total (140,000) all pass 65,535.
TEST(LargeCounts, CountsPast65535AreExactOnTheJsamPath) {
  temp_dir dir;
  write_file(dir / "sites.txt", "chr1\t99\t100\tg\t0\t+\nchr1\t199\t200\th\t0\t+\nchr1\t299\t300\th\t0\t+\n");
  std::string jsam;
  jsam.reserve(10 << 20);
  int n = 0;
  auto reads = [&](int count, const std::string& seq, const std::string& blocks) {
    for (int i = 0; i < count; ++i) jsam += jsam_line("q" + std::to_string(n++) + "/1", "0", "chr1", seq, blocks, 13);
  };
  reads(66000, "A", "100:100");
  reads(1000, "C", "100:100");
  reads(2000, "G", "100:100");
  reads(1000, "T", "100:100");
  const struct {
    const char* bases;
    int count;
  } joint[] = {{"AA", 70000}, {"GG", 35000}, {"AG", 17500}, {"GA", 17500}};
  for (const auto& j : joint) reads(j.count, j.bases, "200:200,300:300");
  write_file(dir / "reads.jsam", jsam);

  // The MI of the joint table by hand: both sites show A in 87,500 reads and
  // G in 52,500.
  const double total = 140000, p_a = 87500 / total, p_g = 52500 / total;
  double mi = 0;
  for (const auto& j : joint) {
    const double p = j.count / total;
    mi += p * std::log(p / ((j.bases[0] == 'A' ? p_a : p_g) * (j.bases[1] == 'A' ? p_a : p_g)));
  }
  ASSERT_NEAR(0.110119, mi, 1e-6);

  auto r = run_corvex({"-l", dir / "sites.txt", "-j", dir / "reads.jsam", "-m", "140000"});
  ASSERT_EQ(0, r.status) << r.err;
  auto rows = test::result_rows(r.out);
  const auto& single = rows["chr1:100:+"];
  EXPECT_EQ("66000 1000 2000 1000", single.acgt());
  EXPECT_EQ("A 66000 70000 0.942857",
            single.col("majorB") + " " + single.col("majorN") + " " + single.col("totN") + " " + single.col("majorR"));
  EXPECT_EQ("-1", single.col("ifmi"));  // no read covers it with another site
  for (const char* key : {"chr1:200:+", "chr1:300:+"}) {
    SCOPED_TRACE(key);
    const auto& row = rows[key];
    EXPECT_EQ("87500 0 52500 0", row.acgt());
    EXPECT_EQ("A 87500 140000", row.col("majorB") + " " + row.col("majorN") + " " + row.col("totN"));
    EXPECT_EQ("1", row.col("ifmi"));
    EXPECT_NEAR(mi, std::stod(row.col("mi")), 2e-6);
  }
  // One read short of the minimum, the pair gives no MI.
  auto above = run_corvex({"-l", dir / "sites.txt", "-j", dir / "reads.jsam", "-m", "140001"});
  ASSERT_EQ(0, above.status) << above.err;
  EXPECT_EQ("-1 -1.000000", test::result_rows(above.out)["chr1:200:+"].col("ifmi") + " " +
                                test::result_rows(above.out)["chr1:200:+"].col("mi"));
}

// The bins and the region index follow the sites: 200 sites near the top of
// the coordinate range, one per chromosome, once took 0.4 GB on the pile-up
// path and 1 GB on the jsam path; they must run in 128 MB of address space.
TEST(LargeCoordinates, SitesNearTheTopOfTheRangeNeedLittleMemory) {
#ifdef CORVEX_SANITIZED
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
  temp_dir dir;
  std::string list, sam;
  for (int i = 0; i < 200; ++i) {
    const std::string chr = "c" + std::to_string(i), coor = std::to_string(4294967000u + static_cast<uint32_t>(i));
    list += chr + " " + std::to_string(4294966999u + static_cast<uint32_t>(i)) + " " + coor + " g" + std::to_string(i) +
            " 0 +\n";
    sam += "@SQ\tSN:" + chr + "\tLN:4294967295\n";
  }
  write_file(dir / "top.txt", list);
  write_file(dir / "header.sam", sam);
  write_file(dir / "empty.jsam", "");
  const std::vector<std::string> evidence_args = {"-j " + (dir / "empty.jsam"), dir / "header.sam"};
  for (const std::string& evidence : evidence_args) {
    SCOPED_TRACE(evidence);
    auto r = run_shell("ulimit -v 131072; " + std::string(CORVEX_BIN) + " -l " + (dir / "top.txt") + " " + evidence +
                       " -o " + (dir / "t.tsv"));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, test::result_rows(read_file(dir / "t.tsv")).count("c199:4294967199:+"));
  }
#endif
}

// Running out of memory, wherever it happens (a table, a thread's stack, a
// decoder inside htslib), ends the run with status 255 and a line naming the
// stage, never as a corrupt file, an internal error or a wait for ever.
TEST(BadInput, RunningOutOfMemoryEndsWithStatus255) {
#ifdef CORVEX_SANITIZED
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
  temp_dir dir;
  write_file(dir / "empty.jsam", "");
  std::string jsam;
  for (int i = 1; i <= 100000; ++i)
    jsam += jsam_line("r" + std::to_string(i) + "/1", "0", "chr1", "ACGTACGTACGTACGTACGT",
                      std::to_string(i % 150000 + 1) + ":" + std::to_string(i % 150000 + 20));
  write_file(dir / "reads.jsam", jsam);
  const std::string bin = CORVEX_BIN,
                    demo = " -s 2 -l " + test::demo_dir + "/candidates.txt -f " + test::demo_dir + "/ref.fa ";
  // clang-format off
  struct {
    int kbytes;           // the address space allowed
    std::string command;  // after the limit
    const char* stage;
  } cases[] = {
      // Two million distinct genes and sites need far more than 64 MB.
      {65536, "awk 'BEGIN{for(i=1;i<=2000000;i++) print \"c\",i-1,i,\"gene\"i,0,\"+\"}' | " + bin + " -l - -j " +
                  (dir / "empty.jsam"), "reading the candidate list"},
      {60000, bin + demo + "-@ 8 " + test::demo_dir + "/sample.bam", "reading the alignments"},  // threads' stacks
      {30000, bin + demo + "-@ 2 " + test::demo_dir + "/sample.bam", "reading the alignments"},  // htslib's reader thread
      {50000, bin + demo + "-@ 8 -j " + (dir / "reads.jsam"), "reading the jsam input"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A run that waits for ever is stopped (status 124).
    auto r =
        run_shell("ulimit -v " + std::to_string(c.kbytes) + "; timeout 120 " + c.command + " -o " + (dir / "t.tsv"));
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ("corvex: out of memory while " + std::string(c.stage) + "\n", last_line(r.err)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "t.tsv"));
  }
#endif
}

}  // namespace
}  // namespace corvex
