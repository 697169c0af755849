// Inputs at their edges: files cut short, inputs named twice, numbers and
// regions that do not say what they seem to, text that would act on a terminal.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using test::jsam_line;
using test::read_file;
using test::run_corvex;
using test::temp_dir;
using test::write_file;

// text as BGZF, a block ended after every `block` bytes; returns the file and,
// in cut_at, where its second block starts.
std::string bgzf_bytes(const std::string& path, const std::string& text, size_t block, size_t* cut_at) {
  BGZF* z = bgzf_open(path.c_str(), "w");
  if (!z) throw std::runtime_error("cannot write " + path);
  *cut_at = 0;
  for (size_t at = 0; at < text.size(); at += block) {
    const size_t n = std::min(block, text.size() - at);
    if (bgzf_write(z, text.data() + at, n) != static_cast<ssize_t>(n) || bgzf_flush(z) != 0)
      throw std::runtime_error("cannot write " + path);
    if (*cut_at == 0) *cut_at = static_cast<size_t>(bgzf_tell(z) >> 16);
  }
  if (bgzf_close(z) != 0) throw std::runtime_error("cannot write " + path);
  return read_file(path);
}

// A BGZF list or jsam file that ends at a block boundary without its
// end-of-file block reads like a whole, shorter file through zlib: it must
// stop the run, at every thread count, with one line naming the file.
TEST(BadInput, BgzfFilesCutBetweenBlocksAreErrors) {
  temp_dir d;
  std::string list, jsam;
  for (int i = 1; i <= 3000; ++i) {
    list += "c " + std::to_string(i - 1) + " " + std::to_string(i) + " Gene" + std::to_string(i) + " 0 +\n";
    jsam += jsam_line("r" + std::to_string(i) + "/1", "0", "c", "ACGTACGTAC",
                      std::to_string(i) + ":" + std::to_string(i + 9));
  }
  size_t cut = 0;
  write_file(d / "list", list);
  const std::string list_gz = bgzf_bytes(d / "whole-list.gz", list, 20000, &cut);
  write_file(d / "cut-list.gz", list_gz.substr(0, cut));
  const std::string jsam_gz = bgzf_bytes(d / "whole.jsam.gz", jsam, 50000, &cut);
  write_file(d / "cut.jsam.gz", jsam_gz.substr(0, cut));
  write_file(d / "empty.jsam", "");
  const std::string no_eof = ": it has no BGZF end-of-file block: the file is truncated\n";
  struct {
    std::vector<std::string> args;
    std::string message;  // the last line of standard error
  } cases[] = {
      {{"-l", d / "cut-list.gz", "-j", d / "empty.jsam"},
       "[bed_read] Error reading " + d / "cut-list.gz" + " " + no_eof},
      {{"-l", "-", "-j", d / "empty.jsam"}, "[bed_read] Error reading - " + no_eof},
      {{"-l", d / "list", "-j", d / "cut.jsam.gz"}, "Error : Failed to read " + d / "cut.jsam.gz" + no_eof},
  };
  for (const auto& c : cases)
    for (const char* threads : {"0", "1", "4"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-@", threads});
      SCOPED_TRACE(args[1] + " " + args[3] + " -@ " + threads);
      const auto r = run_corvex(args, args[1] == "-" ? list_gz.substr(0, list_gz.size() - 28) : "");
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(c.message, r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
    }
  // The whole files read.
  for (const auto& jsam_input : {d / "whole.jsam.gz", d / "empty.jsam"}) {
    const auto r = run_corvex({"-l", d / "whole-list.gz", "-j", jsam_input, "-@", "2"});
    EXPECT_EQ(0, r.status) << r.err;
  }
}

// A jsam file named twice, also through a link or a folder that holds it,
// would count every read twice: refused as for alignment files.
TEST(BadInput, TheSameJsamFileTwiceIsRefused) {
  temp_dir d;
  write_file(d / "list", "c 1 2 G 1 +\n");
  fs::create_directory(d / "folder");
  write_file(d / "folder/a.jsam", jsam_line("r1/1", "0", "c", "ACGTACGTAC", "1:10"));
  write_file(d / "b.jsam", jsam_line("r2/1", "0", "c", "ACGTACGTAC", "1:10"));
  fs::create_symlink(d / "folder/a.jsam", d / "link.jsam");
  const std::string a = d / "folder/a.jsam";
  struct {
    std::string jsam, first, second;  // -j, and the two names the message gives
  } cases[] = {
      {a + "," + a, a, a},
      {a + "," + d / "link.jsam", a, d / "link.jsam"},
      {d / "folder," + a, d / "folder/a.jsam", a},
      {d / "folder," + d / "folder", a, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsam);
    const auto r = run_corvex({"-l", d / "list", "-j", c.jsam});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("corvex: " + c.first + " and " + c.second + " are the same file; its reads would be counted twice\n",
              r.err);
  }
  const auto r = run_corvex({"-l", d / "list", "-j", d / "folder," + d / "b.jsam"});
  EXPECT_EQ(0, r.status) << r.err;
}

// htslib parses header lines when first asked, which a decoding thread does
// at once: a header line that does not parse (samtools view refuses it too)
// fails the run at every thread count, naming the file.
TEST(BadInput, AMalformedHeaderFailsAtEveryThreadCount) {
  temp_dir d;
  write_file(d / "list", "c 1 2 G 1 +\n");
  for (const std::string header : {"@SQ\t\n", "@SQ\tSN:c\tLN:100\n@RG\tID\n"}) {
    write_file(d / "bad.sam", header);
    for (const char* threads : {"0", "1", "4"}) {
      SCOPED_TRACE(header + " -@ " + threads);
      const auto r = run_corvex({"-l", d / "list", "-@", threads, d / "bad.sam"});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ("[mpileup] the header of " + d / "bad.sam" + " is malformed\n",
                r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
    }
  }
}

// A -r region whose chromosome the inputs do not name gathers nothing: one
// line says so, and when no region names one the run stops. Both evidence
// paths, on the same reads.
TEST(BadInput, RegionsThatNameNoChromosomeOfTheInputs) {
  temp_dir d;
  write_file(d / "list", "chr1 4 5 G 0 +\nchr1 19 20 G 0 +\n");
  write_file(d / "reads.sam", "@SQ\tSN:chr1\tLN:100\n" + test::ungapped_record("r1", 1, "ACGTACGTACGTACGTACGTACGT") +
                                  test::ungapped_record("r2", 3, "GTACGTACGTACGTACGTACGTAC"));
  write_file(d / "reads.jsam", jsam_line("r1/1", "0", "chr1", "ACGTACGTACGTACGTACGTACGT", "1:24") +
                                   jsam_line("r2/1", "0", "chr1", "GTACGTACGTACGTACGTACGTAC", "3:26"));
  const std::string header = "the header of " + d / "reads.sam", list = "the candidate list " + d / "list";
  struct {
    std::vector<std::string> evidence;
    std::string where;  // what the messages name
  } paths[] = {{{d / "reads.sam"}, header}, {{"-j", d / "reads.jsam"}, list}};
  for (const auto& path : paths) {
    const std::string& where = path.where;
    SCOPED_TRACE(where);
    const auto run = [&](const std::vector<std::string>& regions) {
      std::vector<std::string> args = {"-l", d / "list"};
      args.insert(args.end(), path.evidence.begin(), path.evidence.end());
      for (const std::string& r : regions) args.insert(args.end(), {"-r", r});
      return run_corvex(args);
    };
    const auto whole = run({"chr1"}), from_ten = run({"chr1:10"});
    ASSERT_EQ(0, whole.status) << whole.err;
    ASSERT_EQ(0, from_ten.status) << from_ten.err;
    ASSERT_NE(whole.out, from_ten.out);
    const std::string none =
        "corvex: no -r region names a chromosome of " + where + " (it names \"chr1\", ...); nothing would be counted\n";
    struct {
      std::vector<std::string> regions;
      int status;
      std::string table, line;  // the table it must give, and a line of standard error
    } cases[] = {
        {{"chrZ"}, 1, "", none},
        {{"1"}, 1, "", none},
        {{"1:1-50", "chrZ:5"}, 1, "", none},
        {{"chr1:+10"}, 0, from_ten.out, ""},
        {{"chrZ", "chr1"},
         0,
         whole.out,
         "corvex: -r names the chromosome \"chrZ\", which " + where +
             " does not name (it names \"chr1\", ...); no "
             "evidence comes from that region\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.regions[0]);
      const auto r = run(c.regions);
      EXPECT_EQ(c.status, r.status);
      EXPECT_EQ(c.table, r.out);
      if (c.status) {
        EXPECT_EQ(c.line, r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
      } else {
        EXPECT_EQ(!c.line.empty(), r.err.find(c.line) != std::string::npos && !c.line.empty()) << r.err;
      }
    }
  }
}

// Text from the inputs that messages print (sample names of the header, file
// and chromosome names) cannot hold terminal escape sequences; a byte-order
// mark before a chromosome becomes visible where the names do not match.
TEST(BadInput, MessagesShowControlBytesOfTheInputsEscaped) {
  temp_dir d;
  write_file(d / "list", "chr1 4 5 G 0 +\n");
  write_file(d / "bom-list",
             "\xef\xbb\xbf"
             "chr1 4 5 G 0 +\n");
  write_file(d / "reads.sam",
             "@SQ\tSN:chr1\tLN:100\n@RG\tID:1\tSM:a\x1b]0;owned\x07\n@RG\tID:2\tSM:b\x9b"
             "2J\n" +
                 test::ungapped_record("r1", 1, "ACGTACGTACGTACGTACGTACGT"));
  write_file(d / "plain.sam", "@SQ\tSN:chr1\tLN:100\n@RG\tID:1\tSM:G\xc3\xa8ne\n@RG\tID:2\tSM:b\n");
  struct {
    std::vector<std::string> args;
    std::string line;  // a line standard error must hold
  } cases[] = {
      {{"-l", d / "list", d / "reads.sam"},
       "[mpileup] the read groups name 2 samples (SM:a\\x1b]0;owned\\x07, SM:b\\x9b2J); their reads are pooled into "
       "one "
       "table\n"},
      {{"-l", d / "bom-list", d / "reads.sam"},
       "[mpileup] none of the candidate list's chromosomes (such as \"\\xef\\xbb\\xbfchr1\") is named in the header "
       "of " +
           d / "reads.sam" + " (which names \"chr1\", ...); no read will be counted\n"},
      {{"-l", d / "list", "-j", d / "no\x1b[2Jsuch.jsam"}, "Error : Failed to open " + d / "no\\x1b[2Jsuch.jsam\n"},
      {{"-l", d / "list", d / "plain.sam"},  // UTF-8 as it is
       "[mpileup] the read groups name 2 samples (SM:G\xc3\xa8ne, SM:b); their reads are pooled into one table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const auto r = run_corvex(c.args);
    EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x07')) << r.err;
  }
}

// One rule for an index beside an alignment file, on every scan (-r over the
// index, the sparse jump, the ranges on threads): one older than the file, or
// another file's, is named in one line and the file is read without it; the
// table is the one the file gives without an index.
TEST(OracleIndexRule, AStaleOrForeignIndexIsNamedAndNotUsed) {
  temp_dir d;
  std::string bases;
  for (int i = 0; i < 3000; ++i) bases += "ACGT"[(i * 7 + i / 5) % 4];
  write_file(d / "ref.fa", ">chr1\n" + bases + "\n>chr2\n" + bases + "\n");
  const std::string sq = "@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:3000\n";
  std::string a = sq, b = sq, list;
  for (int i = 0; i < 4000; ++i) {
    const int pos = 1 + i * 2900 / 4000;
    a += test::ungapped_record("a" + std::to_string(i), pos, bases.substr(static_cast<size_t>(pos) - 1, 60));
  }
  // Another sample's reads on the same sequences, more of them.
  for (int i = 0; i < 6000; ++i) {
    const int pos = 1 + i * 2900 / 6000;
    b += test::ungapped_record("b" + std::to_string(i), pos, bases.substr(static_cast<size_t>(pos) - 1, 60));
  }
  for (int i = 0; i < 300; ++i) {
    const int pos = 1 + i * 9;
    b += test::ungapped_record("b" + std::to_string(i), pos, bases.substr(static_cast<size_t>(pos) - 1, 60), "chr2");
  }
  for (int p = 100; p < 2900; p += 250) list += "chr1 " + std::to_string(p - 1) + " " + std::to_string(p) + " G 0 +\n";
  write_file(d / "list", list);
  write_file(d / "a.sam", a);
  write_file(d / "b.sam", b);
  // a.bam's index, then a.bam made again with more records: the index is older.
  const auto made =
      test::run_shell("cd " + d.path() +
                      " && head -n 2000 a.sam > a-short.sam && samtools view -b -o a.bam a-short.sam"
                      " && samtools index a.bam && touch -d '2 hours ago' a.bam.bai && samtools view -b -o a.bam a.sam"
                      " && mkdir foreign plain && cp a.bam foreign/ && cp a.bam plain/"
                      " && samtools view -b -o b.bam b.sam && samtools index b.bam && cp b.bam.bai foreign/a.bam.bai");
  ASSERT_EQ(0, made.status) << made.err;
  const std::string stale =
      "[mpileup] the index " + d / "a.bam.bai" + " is older than " + d / "a.bam" + "; the file is read without it\n";
  const std::string foreign = "[mpileup] the index " + d / "foreign/a.bam.bai" + " does not describe " +
                              d / "foreign/a.bam" + " (it is another file's index); the file is read without it\n";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-r", "chr1"}, {"-r", "chr1:500-2000"}, {"-@", "2"}, {"-@", "2", "-r", "chr1"}, {}}) {
    std::vector<std::string> args = {"-l", d / "list", "-f", d / "ref.fa"};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = [&](const std::string& bam) {
      std::vector<std::string> with = args;
      with.push_back(bam);
      return run_corvex(with);
    };
    const auto plain = run(d / "plain/a.bam");
    ASSERT_EQ(0, plain.status) << plain.err;
    SCOPED_TRACE(plain.out.substr(0, 0) + (options.empty() ? "" : options[0] + " " + options[1]));
    for (const auto& [bam, line] : {std::pair{d / "a.bam", stale}, std::pair{d / "foreign/a.bam", foreign}}) {
      const auto r = run(bam);
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(plain.out, r.out);
      EXPECT_NE(std::string::npos, r.err.find(line)) << bam << "\n" << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("truncated or corrupt")) << r.err;
    }
  }
}

}  // namespace
}  // namespace corvex
