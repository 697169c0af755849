#include "reference.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::run_result;
using test::run_shell;
using test::temp_dir;
using test::write_file;

// Lines of n bases of a sequence, each ended by eol.
std::string wrapped(const std::string& seq, size_t n, const std::string& eol = "\n") {
  std::string out;
  for (size_t i = 0; i < seq.size(); i += n) out += seq.substr(i, n) + eol;
  return out;
}

// The index is made by samtools from `indexed`; the file is then replaced by
// `now`. The check must pass exactly when the index still describes the file.
TEST(OracleReferenceLayout, TheIndexMustDescribeTheFileAsItIs) {
  if (!test::have_programs({"samtools"})) GTEST_SKIP() << "needs samtools";
  std::string a, b;
  for (int i = 0; i < 250; ++i) a += "ACGTTGCAAC"[i % 10];
  for (int i = 0; i < 130; ++i) b += "GGATCCTAAT"[i % 7];
  const std::string two = ">a desc\n" + wrapped(a, 60) + ">b\n" + wrapped(b, 60);
  struct {
    const char* what;
    std::string indexed, now;
    const char* fault;  // nullptr: the check passes
  } cases[] = {
      {"unchanged", two, two, nullptr},
      {"CRLF line ends", ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n"),
       ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n"), nullptr},
      {"no final newline", ">a\n" + wrapped(a, 60) + ">b\n" + b, ">a\n" + wrapped(a, 60) + ">b\n" + b, nullptr},
      {"one line per sequence", ">a\n" + a + "\n>b\n" + b + "\n", ">a\n" + a + "\n>b\n" + b + "\n", nullptr},
      {"rewrapped from 60 to 70", two, ">a desc\n" + wrapped(a, 70) + ">b\n" + wrapped(b, 70),
       "its first line is not as long as the index says"},
      {"a sequence appended", two, two + ">c\nACGT\n", "the file goes on after it, the last sequence the index names"},
      {"a base more in the last sequence", two, ">a desc\n" + wrapped(a, 60) + ">b\n" + wrapped(b + "A", 60),
       "it goes on after its last base as the index gives it"},
      {"a base less in the first sequence", two, ">a desc\n" + wrapped(a.substr(1), 60) + ">b\n" + wrapped(b, 60),
       "its last base is not where the index puts it"},
      {"a longer header", two, ">a longer description\n" + wrapped(a, 60) + ">b\n" + wrapped(b, 60),
       "its first base does not follow a header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string fa = dir / "ref.fa";
    write_file(fa, c.indexed);
    ASSERT_EQ(0, run_shell("samtools faidx " + fa).status);
    write_file(fa, c.now);
    write_file(dir / "list", "a\t0\t1\tg\t0\t+\nb\t0\t1\tg\t0\t+\n");
    run_state rs;
    bed_read(rs, dir / "list");
    try {
      open_reference(fa);
      check_reference_layout(fa, rs);
      EXPECT_EQ(nullptr, c.fault) << "passed";
    } catch (const fatal_error& e) {
      ASSERT_NE(nullptr, c.fault) << e.message;
      EXPECT_NE(std::string::npos, e.message.find(c.fault)) << e.message;
      EXPECT_EQ(0u, e.message.rfind("corvex: the index " + fa + ".fai does not match the reference " + fa, 0));
    }
  }
}

// A bgzip-compressed reference is read through its .gzi index.
TEST(OracleReferenceLayout, BgzipReferenceIsCheckedThroughItsBlockIndex) {
  if (!test::have_programs({"samtools", "bgzip"})) GTEST_SKIP() << "needs samtools and bgzip";
  temp_dir dir;
  std::string a;
  for (int i = 0; i < 200000; ++i) a += "ACGT"[(i * 7 + i / 3) % 4];  // several BGZF blocks
  write_file(dir / "ref.fa", ">a\n" + wrapped(a, 60) + ">b\n" + wrapped(a.substr(0, 999), 60));
  ASSERT_EQ(0, run_shell("cd " + dir.path() + " && bgzip -i ref.fa && samtools faidx ref.fa.gz").status);
  write_file(dir / "list", "a\t0\t1\tg\t0\t+\n");
  run_state rs;
  bed_read(rs, dir / "list");
  EXPECT_NO_THROW(check_reference_layout(dir / "ref.fa.gz", rs));
}

// The layout of sequence name as the .fai beside fa gives it.
fasta_layout layout_of(const std::string& fa, const std::string& name) {
  const run_result r = run_shell("awk -F'\\t' '$1 == \"" + name + "\" {print $2, $3, $4, $5; exit}' " + fa + ".fai");
  fasta_layout l;
  std::istringstream(r.out) >> l.length >> l.offset >> l.line_bases >> l.line_bytes;
  return l;
}

// htslib's fetch of [beg, end), or "(none)" when it fails.
std::string htslib_fetch(const faidx_t* fai, const std::string& name, int64_t beg, int64_t end) {
  const quiet_htslib quiet;
  hts_pos_t len = 0;
  hts_chars_ptr seq(faidx_fetch_seq64(fai, name.c_str(), beg, end - 1, &len));
  return seq && len >= 0 ? std::string(seq.get(), static_cast<size_t>(len)) : "(none)";
}

// Writes bytes compressed with BGZF to gz, and its .gzi index beside it.
bool write_bgzip(const std::string& gz, const std::string& bytes) {
  const bgzf_ptr fp(bgzf_open(gz.c_str(), "w"));
  return fp && bgzf_index_build_init(fp.get()) == 0 &&
         bgzf_write(fp.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
         bgzf_flush(fp.get()) == 0 && bgzf_index_dump(fp.get(), gz.c_str(), ".gzi") == 0;
}

// The direct reader keeps the bytes htslib's fetch keeps, from the same
// place, and fails where it fails: on files as indexed and on files changed
// since (the index then no longer fits, and both read the same wrong bytes).
TEST(ReferenceReader, ReadsWhatHtslibFetchReads) {
  std::string a, b;
  for (int i = 0; i < 250; ++i) a += "ACGTtgcaNn"[(i * 7) % 10];
  for (int i = 0; i < 130; ++i) b += "GGATCCTAAT"[i % 7];
  const std::string two = ">a desc\n" + wrapped(a, 60) + ">b\n" + wrapped(b, 60);
  // Blanks, a tab, control bytes, high bytes, '>' and the printing bytes at
  // either end among the bases.
  std::string odd_bytes = two;
  const std::string odd = " \t\x01\xe9>~\x7f\x80!\xff\x1f";
  for (size_t k = 0; k < odd.size(); ++k) odd_bytes[15 + k * 29] = odd[k];
  struct {
    const char* what;
    std::string indexed, now;
  } cases[] = {
      {"60 a line, soft-masked", two, two},
      {"CRLF line ends", ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n"),
       ">a\r\n" + wrapped(a, 60, "\r\n") + ">b\r\n" + wrapped(b, 60, "\r\n")},
      {"no final newline", ">a\n" + wrapped(a, 60) + ">b\n" + b, ">a\n" + wrapped(a, 60) + ">b\n" + b},
      {"one line per sequence", ">a\n" + a + "\n>b\n" + b + "\n", ">a\n" + a + "\n>b\n" + b + "\n"},
      {"one base a line", ">a\n" + wrapped(a, 1) + ">b\n" + wrapped(b, 1),
       ">a\n" + wrapped(a, 1) + ">b\n" + wrapped(b, 1)},
      {"odd bytes among the bases", two, odd_bytes},
      {"rewrapped from 60 to 70", two, ">a desc\n" + wrapped(a, 70) + ">b\n" + wrapped(b, 70)},
      {"rewrapped from 60 to 50", two, ">a desc\n" + wrapped(a, 50) + ">b\n" + wrapped(b, 50)},
      {"lines of odd lengths", two,
       ">a desc\n" + wrapped(a.substr(0, 100), 33) + wrapped(a.substr(100), 61) + ">b\n" + b},
      {"truncated in the last sequence", two, two.substr(0, two.size() - 50)},
      {"truncated in the first sequence", two, two.substr(0, 150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string fa = dir / "ref.fa", gz = dir / "ref.fa.gz";
    write_file(fa, c.indexed);
    ASSERT_EQ(0, fai_build(fa.c_str()));
    write_file(fa, c.now);
    // The same text compressed, with the same .fai.
    ASSERT_TRUE(write_bgzip(gz, c.now));
    ASSERT_EQ(0, run_shell("cp " + fa + ".fai " + gz + ".fai").status);
    for (const bool compressed : {false, true}) {
      const std::string& file = compressed ? gz : fa;
      SCOPED_TRACE(file);
      const fai_ptr fai(fai_load(file.c_str()));
      ASSERT_TRUE(fai);
      fasta_text text(file, compressed);
      ASSERT_TRUE(text.ok());
      for (const char* name : {"a", "b"}) {
        const fasta_layout l = layout_of(fa, name);
        ASSERT_GT(l.length, 0);
        std::vector<int64_t> edges = {0,
                                      1,
                                      2,
                                      58,
                                      59,
                                      60,
                                      61,
                                      119,
                                      120,
                                      121,
                                      l.length - 61,
                                      l.length - 60,
                                      l.length - 59,
                                      l.length - 2,
                                      l.length - 1,
                                      l.length};
        for (int64_t beg : edges)
          for (int64_t end : edges) {
            if (beg < 0 || end > l.length || beg >= end) continue;
            const hts_chars_ptr ours = read_fasta_bases(text, l, beg, end);
            const std::string got = ours ? std::string(ours.get()) : "(none)";
            // htslib's seek stops the process when asked beyond the end of a
            // compressed file's text.
            const int64_t start = l.offset + beg / l.line_bases * l.line_bytes + beg % l.line_bases;
            if (compressed && start >= static_cast<int64_t>(c.now.size()))
              EXPECT_EQ("(none)", got) << name << ":" << beg << "-" << end;
            else
              EXPECT_EQ(htslib_fetch(fai.get(), name, beg, end), got) << name << ":" << beg << "-" << end;
          }
      }
    }
  }
}

// A bgzip-compressed reference cut short and compressed again, its .fai
// left as it was: the layout check names the sequence that now ends early,
// and a fetch beyond the end reports the failure (htslib's seek, asked
// there, stops the process).
TEST(ReferenceReader, CompressedReferenceCutShortIsReported) {
  std::string a;
  for (int i = 0; i < 200000; ++i) a += "ACGT"[(i * 7 + i / 3) % 4];
  temp_dir dir;
  const std::string fa = dir / "ref.fa", text = ">a\n" + wrapped(a, 60);
  write_file(fa, text);
  ASSERT_EQ(0, fai_build(fa.c_str()));
  const std::string gz = dir / "ref.fa.gz";
  ASSERT_TRUE(write_bgzip(gz, text.substr(0, 100000)));
  ASSERT_EQ(0, run_shell("cp " + fa + ".fai " + gz + ".fai").status);
  write_file(dir / "list", "a\t0\t1\tg\t0\t+\n");
  run_state rs;
  bed_read(rs, dir / "list");
  try {
    check_reference_layout(gz, rs);
    ADD_FAILURE() << "the layout check passed";
  } catch (const fatal_error& e) {
    EXPECT_EQ("corvex: the index " + gz + ".fai does not match the reference " + gz +
                  " (sequence a: its last base is not where the index puts it); the file has changed since it was "
                  "indexed: rebuild the index with samtools faidx\n",
              e.message);
  }
  const reference ref = open_reference(gz);
  EXPECT_EQ(a.substr(1000, 500), std::string(ref.fetch("a", 1000, 1500).data(), 500));
  try {
    ref.fetch("a", 150000, 160000);
    ADD_FAILURE() << "read beyond the end of the file";
  } catch (const fatal_error& e) {
    EXPECT_EQ("Error : Failed to read a:150001-160000 from the reference " + gz + "\n", e.message);
  }
}

// fetch gives htslib's bases, clipped to the chromosome: from an
// uncompressed file, from one compressed with bgzip (of several blocks), and
// from a file cut short since it was indexed, whose failure is reported as
// before.
TEST(ReferenceReader, FetchGivesHtslibsBases) {
  std::string a;
  for (int i = 0; i < 200000; ++i) a += "ACGTacgtNN"[(i * 7 + i / 3) % 10];  // several BGZF blocks
  temp_dir dir;
  const std::string text = ">a\n" + wrapped(a, 60) + ">b\n" + wrapped(a.substr(0, 999), 70);
  write_file(dir / "ref.fa", text);
  ASSERT_TRUE(write_bgzip(dir / "ref.fa.gz", text));
  for (const std::string& fa : {dir / "ref.fa", dir / "ref.fa.gz"}) {
    SCOPED_TRACE(fa);
    const reference ref = open_reference(fa);
    const fai_ptr fai(fai_load(fa.c_str()));
    ASSERT_TRUE(fai);
    struct {
      const char* chr;
      int64_t beg, end;
    } windows[] = {{"a", 0, 200000}, {"a", -5, 10},  {"a", 65530, 65600}, {"a", 199990, 200010},
                   {"b", 0, 999},    {"b", 69, 141}, {"b", 998, 2000}};
    for (const auto& w : windows) {
      const ref_window got = ref.fetch(w.chr, w.beg, w.end);
      const int64_t beg = std::max<int64_t>(w.beg, 0), end = std::min<int64_t>(w.end, ref.length(w.chr));
      const std::string want = htslib_fetch(fai.get(), w.chr, beg, end);
      ASSERT_NE(nullptr, got.data());
      EXPECT_EQ(want, std::string(got.data(), static_cast<size_t>(end - beg))) << w.chr << ":" << w.beg;
      EXPECT_EQ('N', got.at(end)) << "past the window";
    }
    EXPECT_EQ(nullptr, ref.fetch("c", 0, 10).data());
  }
  const std::string fa = dir / "ref.fa";
  const reference ref = open_reference(fa);
  write_file(fa, ">a\n" + wrapped(a, 60).substr(0, 100000));
  try {
    ref.fetch("a", 150000, 160000);
    ADD_FAILURE() << "read past the end of the file";
  } catch (const fatal_error& e) {
    EXPECT_EQ("Error : Failed to read a:150001-160000 from the reference " + fa + "\n", e.message);
  }
}

}  // namespace
}  // namespace corvex
