#include "library_checks.hpp"

#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// Below this many bases at stranded sites the shares say little.
constexpr uint64_t least_evidence = 100;
// A mode that would count less than this share of the stranded bases is the wrong one.
constexpr double wrong_share = 0.2;

const char* library_kind(int mode) {
  return mode == 1 ? "sense-stranded (read 1 from the sense strand, as with ligation kits, FR, fr-secondstrand)"
                   : "antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, fr-firststrand)";
}

}  // namespace

std::string strand_mode_advice(int32_t STR, uint64_t sense, uint64_t antisense) {
  const uint64_t total = sense + antisense;
  if (total < least_evidence) return "";
  const double s1 = static_cast<double>(sense) / static_cast<double>(total);
  const double s2 = 1 - s1;
  const int suggested = s1 < s2 ? 2 : 1;
  const double low = s1 < s2 ? s1 : s2;
  if (low >= wrong_share) return "";
  const unsigned long long n1 = sense, n2 = antisense;
  if (STR == 0)
    return format(
        "corvex: -s 0 is in effect, but of the bases at +/- sites -s 1 would count %.1f%% (%llu) and -s 2 %.1f%% "
        "(%llu): the library looks %s; use -s %d\n",
        100 * s1, n1, 100 * s2, n2, library_kind(suggested), suggested);
  if (STR == suggested) return "";
  return format(
      "corvex: -s %d counts only %.1f%% of the bases at +/- sites (-s 1: %llu, -s 2: %llu): the library looks %s; "
      "use -s %d\n",
      STR, 100 * (STR == 1 ? s1 : s2), n1, n2, library_kind(suggested), suggested);
}

void check_library(const run_state& rs) {
  const library_evidence& e = rs.evidence;
  const unsigned long long records = e.records, paired = e.paired_records;
  // Single-end reads under -p 1 all count as second mates, with their strands
  // turned: the strand shares would mislead, so only the pairing is named.
  if (records > 0 && rs.PAIR == 1 && paired == 0) {
    warn(
        "corvex: -p 1 (paired-end) is in effect, but none of the %llu alignment records read is paired; for "
        "single-end reads use -p 0\n",
        records);
    return;
  }
  if (records > 0 && rs.PAIR == 0 && paired > 0)
    warn(
        "corvex: -p 0 (single-end) is given, but %llu of the %llu alignment records read are paired; for paired-end "
        "reads use -p 1\n",
        paired, records);
  if (const std::string line = strand_mode_advice(rs.STR, e.sense, e.antisense); !line.empty())
    warn("%s", line.c_str());
}

}  // namespace corvex
