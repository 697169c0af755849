// The values of numeric options: what each option of corvex and of
// corvex-candidates takes, and the one line a value it does not take gets,
// through the built programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "option_number.hpp"

namespace corvex {
namespace {

struct numeric_option {
  bool candidates;                // an option of corvex-candidates, else of corvex
  const char* name;               // as given on the command line
  const char* shown;              // as its message names it
  const char* takes;              // what its message says it takes
  std::vector<const char*> good;  // values it takes
  std::vector<const char*> bad;   // values it refuses
};

// Values no count takes: a sign, blanks, a fraction, an exponent, hex, a
// word, more than 2^31 - 1.
const std::vector<const char*> not_counts = {
    "", "-1", "+1", " 5", "5 ", "1.5", "1e3", "0x10", "five", "2147483648", "99999999999999999999"};

std::vector<const char*> with(std::vector<const char*> v, std::initializer_list<const char*> more) {
  v.insert(v.end(), more);
  return v;
}

const numeric_option options[] = {
    {false, "-m", "-m", "a whole number of reads from 0 up", {"0", "007", "2147483647"}, with(not_counts, {"-0"})},
    {false, "--min", "-m", "a whole number of reads from 0 up", {"3"}, {"x"}},
    {false, "-p", "-p", "1 (paired-end) or 0 (single-end)", {"0", "1", "01"}, with(not_counts, {"2", "-0", "10"})},
    {false,
     "-s",
     "-s",
     "0 (not strand specific), 1 (read 1 from the sense strand) or 2 (read 1 from the antisense strand)",
     {"0", "1", "2", "002"},
     with(not_counts, {"3", "-0"})},
    {false, "-@", "-@", "a whole number of threads from 0 up", {"0", "8", "2147483647"}, with(not_counts, {"-0"})},
    {false, "--threads", "-@", "a whole number of threads from 0 up", {"4"}, {"two"}},
    {false,
     "--min-mapping-quality",
     "--min-mapping-quality",
     "a whole number from 0 up",
     {"0", "60", "2147483647"},
     with(not_counts, {"-0"})},
    {false,
     "--min-base-quality",
     "--min-base-quality",
     "a whole number from 0 up",
     {"0", "20"},
     with(not_counts, {"-0"})},
    {false,
     "--max-depth-per-file",
     "--max-depth-per-file",
     "a whole number of reads from 0 up (0: no limit)",
     {"0", "250", "2147483647"},
     with(not_counts, {"-0"})},
    {false,
     "--min-partner-alt",
     "--min-partner-alt",
     "a whole number of reads from 0 up (0: every pair)",
     {"0", "2", "2147483647"},
     with(not_counts, {"-0"})},
    // corvex-candidates reads a sign: "-0" is 0 to it.
    {true,
     "--min-alt-reads",
     "--min-alt-reads",
     "a whole number of reads, 0 or more",
     {"0", "-0", "007", "2147483647"},
     not_counts},
    {true,
     "--min-alt-frac",
     "--min-alt-frac",
     "a fraction from 0 to 1",
     {"0", "1", "0.5", ".5", "1.", "-0", "-0.0", "5e-1", "1E0", "0.000001"},
     {"", "1.5", "-0.1", "1.0000001", "nan", "-nan", "NaN", "inf", "-inf", " 0.5", "0.5 ", "+0.5", "0x0.8", "1/2",
      "half", "1e400"}},
};

TEST(NumericOptions, EachProgramTakesItsValuesAndNamesWhatItTakes) {
  const std::string no_list = "corvex: no candidate list given; name it with -l FILE (\"-\" for standard input)\n";
  const std::string no_calls = "corvex-candidates: no calls given; name the VCF with -v FILE\n";
  for (const numeric_option& o : options) {
    // A value taken lets the command line on to its first missing input.
    const auto run = [&](const char* value) {
      return o.candidates ? test::run_candidates({"-a", "genes.gtf", o.name, value})
                          : test::run_corvex({o.name, value});
    };
    for (const char* value : o.good) {
      const test::run_result r = run(value);
      EXPECT_EQ(o.candidates ? no_calls : no_list, r.err) << o.name << " \"" << value << "\"";
      EXPECT_EQ(1, r.status);
    }
    const std::string message = std::string(o.candidates ? "corvex-candidates: " : "corvex: ") + o.shown +
                                (o.candidates ? " wants " : " takes ") + o.takes + ", not \"";
    for (const char* value : o.bad) {
      const test::run_result r = run(value);
      const std::string expected = message + value + "\"\n";
      EXPECT_EQ(expected, r.err) << o.name << " \"" << value << "\"";
      EXPECT_EQ(1, r.status) << expected;
      EXPECT_EQ("", r.out) << expected;
    }
  }
}

// The numbers the values stand for, and the ranges' ends.
TEST(NumericOptions, ValuesAreTheNumbersTheyWrite) {
  struct {
    const char* text;
    std::optional<int32_t> count;  // option_count(text, 0, 9)
    std::optional<int64_t> whole;  // option_number<int64_t>(text, -5, 9)
  } wholes[] = {
      {"0", 0, 0},    {"9", 9, 9},    {"007", 7, 7}, {"-0", {}, 0},  {"-5", {}, -5},
      {"-6", {}, {}}, {"10", {}, {}}, {"", {}, {}},  {"+1", {}, {}}, {"1 ", {}, {}},
  };
  for (const auto& c : wholes) {
    EXPECT_EQ(c.count, option_count(c.text, 0, 9)) << "\"" << c.text << "\"";
    EXPECT_EQ(c.whole, option_number<int64_t>(c.text, -5, 9)) << "\"" << c.text << "\"";
  }
  struct {
    const char* text;
    std::optional<double> value;  // option_number<double>(text, 0, 1)
  } fractions[] = {
      {"0", 0.0}, {"1", 1.0}, {".25", 0.25}, {"2.5e-1", 0.25}, {"1.", 1.0}, {"-0", -0.0}, {"1.01", {}}, {"nan", {}},
  };
  for (const auto& c : fractions) EXPECT_EQ(c.value, option_number<double>(c.text, 0.0, 1.0)) << c.text;
}

}  // namespace
}  // namespace corvex
