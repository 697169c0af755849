// The run's inputs as one list: the jsam items of -j as the reader takes them
// (the checks before the run agree with it), and an alignment file's index
// names, the same for the reader and for the check that the table is not
// written over an input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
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
using test::run_shell;
using test::temp_dir;
using test::write_file;

// "Reading F...\nafter read\n" for every entry of folder in the order readdir
// gives them, each named folder_as_given + "/" + entry.
std::string reading_entries(const std::string& folder, const std::string& folder_as_given) {
  std::string text;
  DIR* dir = opendir(folder.c_str());
  if (!dir) throw std::runtime_error("cannot list " + folder);
  while (const dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      text += "Reading " + folder_as_given + "/" + e->d_name + "...\nafter read\n";
  closedir(dir);
  return text;
}

std::string reading(const std::string& file) { return "Reading " + file + "...\nafter read\n"; }

TEST(JsamItems, OddListsAreReadAsTheReaderTakesThem) {
  temp_dir d;
  write_file(d / "ref.fa", ">c\nACGTACGTACGT\n");
  write_file(d / "list", "c 2 3 G 1 +\n");
  write_file(d / "a.jsam", jsam_line("r1/1", "0", "c", "ACGTACGTAC", "1:10"));
  fs::create_directories(d / "dir/inner");
  write_file(d / "dir/b.jsam", jsam_line("r2/1", "0", "c", "AGGTACGTAC", "1:10"));
  fs::create_directory(d / "fifos");
  ASSERT_EQ(0, mkfifo((d / "fifos/pipe").c_str(), 0600));
  const std::string a = d / "a.jsam", b = d / "dir/b.jsam", dir = d / "dir", fifos = d / "fifos";
  const std::string missing = d / "missing.jsam";
  const std::string skipped_pipe = "error : " + fifos + "/pipe is not a regular file; skipped\n";
  struct {
    std::string jsam;
    std::vector<std::string> more;  // further options
    int status;
    std::string err;   // standard error less the summary
    std::string same;  // the -j list naming each file once whose table this is; "-": no table
  } cases[] = {
      {a + ",," + b, {}, 0, reading(a) + reading(b), a + "," + b},
      {"," + a + ",", {}, 0, reading(a), a},
      {"", {}, 0, "", ""},
      {dir + "/", {}, 0, dir + "/ is a directory!\n" + reading_entries(dir, dir + "/"), b},
      {fifos + "," + a, {}, 0, fifos + " is a directory!\n" + skipped_pipe + reading(a), a},
      {missing + "," + a,
       {},
       1,
       "Reading " + missing + "...\nError : Failed to open " + missing +
           "\nerror : Read jsam file error\nafter read\n" + reading(a) +
           "error : 1 jsam input(s) could not be read; no table written\n",
       "-"},
      {a + "," + b + "," + a,
       {},
       1,
       "corvex: " + a + " and " + a + " are the same file; its reads would be counted twice\n",
       "-"},
      {dir + "," + b,
       {},
       1,
       "corvex: " + b + " and " + b + " are the same file; its reads would be counted twice\n",
       "-"},
      {dir, {"-o", b}, 1, "corvex: the output " + b + " is the input " + b + "; refusing to write over it\n", "-"},
      // A FIFO in a folder is never opened, so a folder named twice that
      // holds nothing else reads nothing twice.
      {fifos + "," + fifos,
       {},
       0,
       fifos + " is a directory!\n" + skipped_pipe + fifos + " is a directory!\n" + skipped_pipe,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-j '" + c.jsam + "'");
    std::vector<std::string> args = {"-l", d / "list", "-f", d / "ref.fa", "-j", c.jsam};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const std::string b_before = read_file(b);
    const auto r = run_corvex(args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, test::without_summary(r.err));
    EXPECT_EQ(b_before, read_file(b));
    if (c.same == "-") {
      EXPECT_EQ("", r.out);
    } else {
      const auto plain = run_corvex({"-l", d / "list", "-f", d / "ref.fa", "-j", c.same});
      ASSERT_EQ(0, plain.status) << plain.err;
      EXPECT_EQ(plain.out, r.out);
      EXPECT_NE(std::string::npos, r.out.find("\nc\t3\t+\t")) << r.out;
    }
  }

  // A folder is listed before the table and the facts are opened in it, so
  // their temporaries are not read as jsam files.
  const std::string listed = reading_entries(dir, dir);
  const auto into = run_corvex(
      {"-l", d / "list", "-f", d / "ref.fa", "-j", dir, "-o", d / "dir/t.tsv", "--stats", d / "dir/facts.json"});
  EXPECT_EQ(0, into.status);
  EXPECT_EQ(dir + " is a directory!\n" + listed, test::without_summary(into.err));
  EXPECT_EQ(run_corvex({"-l", d / "list", "-f", d / "ref.fa", "-j", b}).out, read_file(d / "dir/t.tsv"));
}

// An alignment file's index names are one list, for the reader and for the
// check that the table is not written over an input: x.crai beside x.cram is
// among them, and a name without an extension has none but its own.
TEST(OracleIndexCandidates, TheReaderAndTheOverInputCheckAskOneList) {
  temp_dir d;
  test::write_two_read_inputs(d.path());
  const auto made = run_shell("cd " + d.path() +
                              " && samtools faidx ref.fa && samtools view -C -T ref.fa -o x.cram reads.sam"
                              " && samtools index x.cram x.crai");
  ASSERT_EQ(0, made.status) << made.err;
  const std::vector<std::string> run = {"-l", d / "list", "-f", d / "ref.fa", "-r", "c", d / "x.cram"};

  std::vector<std::string> over = run;
  over.insert(over.end(), {"-o", d / "x.crai"});
  const std::string index_before = read_file(d / "x.crai");
  const auto refused = run_corvex(over);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("corvex: the output " + d / "x.crai" + " is the input " + d / "x.crai" + "; refusing to write over it\n",
            refused.err);
  EXPECT_EQ(index_before, read_file(d / "x.crai"));

  // Read through the index, the table is the one read without any.
  std::vector<std::string> with_facts = run;
  with_facts.insert(with_facts.end(), {"--stats", d / "facts.json"});
  const auto indexed = run_corvex(with_facts);
  ASSERT_EQ(0, indexed.status) << indexed.err;
  EXPECT_NE(std::string::npos, read_file(d / "facts.json").find("\"scope\": \"indexed regions\"")) << indexed.err;
  fs::remove(d / "x.crai");
  const auto whole = run_corvex(with_facts);
  ASSERT_EQ(0, whole.status) << whole.err;
  EXPECT_NE(std::string::npos, read_file(d / "facts.json").find("\"scope\": \"whole files\"")) << whole.err;
  EXPECT_EQ(whole.out, indexed.out);
  EXPECT_NE(std::string::npos, indexed.out.find("\nc\t5\t+\t")) << indexed.out;

  // A name without an extension has no stem: a file named after a folder of
  // its path is not its index.
  fs::create_directory(d / "sub.x");
  fs::copy_file(d / "x.cram", d / "sub.x/reads");
  write_file(d / "sub.bai", "not an index\n");
  const auto no_stem = run_corvex({"-l", d / "list", "-f", d / "ref.fa", "-r", "c", d / "sub.x/reads"});
  EXPECT_EQ(0, no_stem.status);
  EXPECT_EQ(std::string::npos, no_stem.err.find("sub.bai")) << no_stem.err;
  EXPECT_EQ(whole.out, no_stem.out);
}

}  // namespace
}  // namespace corvex
