#include "library_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

// Which mode the line suggests ("" for none), for counts of what -s 1 and -s 2 would count.
std::string suggestion(int32_t STR, uint64_t sense, uint64_t antisense) {
  const std::string line = strand_mode_advice(STR, sense, antisense);
  if (line.empty()) return "";
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
  return line.substr(line.rfind("use -s ") + 7, 1);
}

TEST(StrandCheck, SuggestsTheModeThatCountsTheReads) {
  struct {
    int32_t STR;
    uint64_t sense, antisense;
    const char* suggested;
  } cases[] = {
      {1, 936, 42390, "2"},                        // the demo's antisense library under -s 1
      {2, 936, 42390, ""},  {0, 936, 42390, "2"},  // stranded, counted as unstranded
      {2, 42390, 936, "1"}, {1, 42390, 936, ""},  {0, 42390, 936, "1"}, {0, 500, 520, ""},  // unstranded
      {1, 500, 520, ""},    {2, 500, 520, ""},    {1, 20, 80, ""},  // 20% is the edge: not below it
      {1, 19, 81, "2"},     {1, 0, 99, ""},                         // too few bases to tell
      {1, 0, 100, "2"},     {2, 0, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.suggested, suggestion(c.STR, c.sense, c.antisense))
        << "-s " << c.STR << " " << c.sense << "/" << c.antisense;
  EXPECT_EQ(
      "corvex: -s 1 counts only 19.0% of the bases at +/- sites (-s 1: 19, -s 2: 81): the library looks "
      "antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, fr-firststrand); use -s 2\n",
      strand_mode_advice(1, 19, 81));
}

}  // namespace
}  // namespace corvex
