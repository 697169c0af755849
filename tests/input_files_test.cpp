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
      {d / "missing.jsam," + a,
       {},
       1,
       "Reading " + d / "missing.jsam...\nError : Failed to open " + d / "missing.jsam\nerror : Read jsam file error\n" +
           "after read\n" + reading(a) + "error : 1 jsam input(s) could not be read; no table written\n",
       "-"},
      {a + "," + b + "," + a, {}, 1, "corvex: " + a + " and " + a + " are the same file; its reads would be counted twice\n",
       "-"},
      {dir + "," + b, {}, 1, "corvex: " + b + " and " + b + " are the same file; its reads would be counted twice\n", "-"},
      {dir,
       {"-o", b},
       1,
       "corvex: the output " + b + " is the input " + b + "; refusing to write over it\n",
       "-"},
      // A FIFO in a folder is never opened, so a folder named twice that
      // holds nothing else reads nothing twice.
      {fifos + "," + fifos, {}, 1,
       "corvex: " + fifos + "/pipe and " + fifos + "/pipe are the same file; its reads would be counted twice\n", "-"},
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
}

}  // namespace
}  // namespace corvex
