// The -b list: trimmed names, blank lines skipped, and one line and status 1
// for a list that cannot be read, names a file that does not exist, or names
// none.
#include "bam_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "fixtures.hpp"

namespace corvex {
namespace {

using test::temp_dir;
using test::write_file;

TEST(FileList, ReadsTrimmedNamesAndRefusesBrokenLists) {
  temp_dir d;
  write_file(d / "x.sam", "");
  write_file(d / " lead.sam", "");
  const std::string x = d / "x.sam";
  write_file(d / "ok.txt", "\n" + x + "  \t\n   \n" + d.path() + "/ lead.sam\r\n" + x + "\n");
  EXPECT_EQ((std::vector<std::string>{x, d.path() + "/ lead.sam", x}), read_file_list(d / "ok.txt"));

  write_file(d / "missing.txt", x + "\n" + d / "nope.sam" + "\n");
  write_file(d / "binary.txt", std::string("\x01\x02garbage\n", 10));
  write_file(d / "blank.txt", "\n  \n\t\n");
  struct {
    std::string list, message;
  } cases[] = {
      {d / "missing.txt",
       "The file list \"" + d / "missing.txt" + "\" appears broken, could not locate: " + d / "nope.sam" + "\n"},
      {d / "binary.txt",
       "Does the file \"" + d / "binary.txt" + "\" really contain a list of files and do all exist?\n"},
      {d / "blank.txt", "No files read from " + d / "blank.txt" + "\n"},
      {d / "absent.txt", d / "absent.txt" + ": No such file or directory\n"},
      {d.path(), d.path() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    try {
      read_file_list(c.list);
      ADD_FAILURE() << c.list << " was accepted";
    } catch (const fatal_error& e) {
      EXPECT_EQ(1, e.status);
      EXPECT_EQ(c.message, e.message);
    }
  }
}

}  // namespace
}  // namespace corvex
