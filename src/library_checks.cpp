/*
 * Compares the counts a run has gathered with its switches and puts a misfit into words.
 * check_library does this in a fixed order: pairing, strand, filter, then variants that cannot be
 * scored. Pairing comes first because its outcome can swap the two strand counts or silence one
 * strand suggestion. advise_strand and filter_advice only build text and return an empty line when
 * there is nothing to say; keep_line then writes a line and stores it in rs.facts.checks.
 */
#include "library_checks.hpp"

#include <algorithm>

#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// Below this many bases at stranded sites the shares say little.
constexpr uint64_t least_evidence = 100;
// A mode that would count less than this share of the stranded bases is the wrong one.
constexpr double wrong_share = 0.2;
// Below this many records (those outside the candidate regions aside) the filter's share says little.
constexpr uint64_t least_records = 100;
// A filter that keeps less than this share of those records keeps almost nothing.
constexpr double kept_share = 0.05;

// Any mode other than 1 reads as antisense. advise_strand passes only 1 or 2, having returned
// before this for a library that looks unstranded.
const char* library_kind(int mode) {
  return mode == 1 ? "sense-stranded (read 1 from the sense strand, as with ligation kits, FR, fr-secondstrand)"
                   : "antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, fr-firststrand)";
}

// What to try when most records that reach the candidates are dropped for this reason.
const char* filter_remedy(const std::string& reason) {
  // The reasons are matched letter for letter with the names in the filter's counts; a name not
  // listed here gets the general hint at the end.
  if (reason == "improper_pair")
    return "paired records (flag 0x1) count only when properly paired (0x2): check how the aligner paired the mates, "
           "or, to take every read on its own, clear the flag (samtools view --remove-flags 0x1) and run with -p 0";
  if (reason == "duplicate")
    return "records marked as duplicates (0x400) are never counted: if the marking is wrong, mark them again or "
           "clear it (samtools view --remove-flags 0x400)";
  if (reason == "unmapped") return "align the reads to the reference first";
  if (reason == "secondary") return "only primary alignments are counted: check the aligner's output settings";
  if (reason == "qcfail") return "records that failed quality checks (0x200) are never counted";
  if (reason == "no_sequence") return "write the alignments with their sequences (SEQ is *)";
  if (reason == "low_mapping_quality") return "lower --min-mapping-quality to the mapping qualities this aligner gives";
  return "check that the input holds the alignments the candidate list is for";
}

// line must end in its line feed, which is written but cut from the stored fact. It goes through
// "%s" because the advice holds percent signs that would otherwise be read as format.
void keep_line(std::optional<std::string>& fact, const std::string& line) {
  warn("%s", line.c_str());
  fact = line.substr(0, line.size() - 1);
}

}  // namespace

// Works on the smaller of the two shares. With STR 1, sense 30 and antisense 970, s1 is 0.03, so
// the line says that -s 1 counts only 3.0% and suggests 2. With 400 and 600 the smaller share is
// 0.4, which reaches unstranded_share, and the suggestion is 0.
strand_advice advise_strand(int32_t STR, uint64_t sense, uint64_t antisense, bool after_p0) {
  const uint64_t total = sense + antisense;
  // Also keeps a total of zero away from the divisions below.
  if (total < least_evidence) return {};
  const double s1 = static_cast<double>(sense) / static_cast<double>(total);
  const double s2 = 1 - s1;
  const double low = std::min(s1, s2);
  const unsigned long long n1 = sense, n2 = antisense;
  const char* const with_p0 = after_p0 ? " with -p 0" : "";
  if (low >= unstranded_share) {
    if (STR == 0) return {};
    return {format("corvex: -s %d counts %.1f%% of the bases at +/- sites and -s %d would count %.1f%% (-s 1: %llu, "
                   "-s 2: %llu): the library looks unstranded; use -s 0%s\n",
                   STR, 100 * (STR == 1 ? s1 : s2), 3 - STR, 100 * (STR == 1 ? s2 : s1), n1, n2, with_p0),
            0};
  }
  // Shares between the two limits are left undecided: 700 against 300 gives 0.3, too even for a
  // wrong mode and too uneven for an unstranded library, so no line comes out under any STR.
  if (low >= wrong_share) return {};
  // The shares cannot be equal here, as the smaller one is below wrong_share.
  const int suggested = s1 < s2 ? 2 : 1;
  if (STR == 0)
    return {format("corvex: -s 0 is in effect, but of the bases at +/- sites -s 1 would count %.1f%% (%llu) and -s 2 "
                   "%.1f%% (%llu): the library looks %s; use -s %d%s\n",
                   100 * s1, n1, 100 * s2, n2, library_kind(suggested), suggested, with_p0),
            suggested};
  if (STR == suggested) return {};
  return {format("corvex: -s %d counts only %.1f%% of the bases at +/- sites (-s 1: %llu, -s 2: %llu): the library "
                 "looks %s; use -s %d%s\n",
                 STR, 100 * (STR == 1 ? s1 : s2), n1, n2, library_kind(suggested), suggested, with_p0),
          suggested};
}

std::string strand_mode_advice(int32_t STR, uint64_t sense, uint64_t antisense) {
  return advise_strand(STR, sense, antisense).line;
}

// With 4 accepted, 150 duplicate, 46 unmapped and 900 outside_candidates, reaching is 200; 4 is
// below 0.05 * 200 = 10, so the line is given, with the remedy for duplicate.
std::string filter_advice(uint64_t accepted, const std::vector<std::pair<std::string, uint64_t>>& skipped) {
  uint64_t reaching = accepted;
  const std::pair<std::string, uint64_t>* top = nullptr;
  std::string reasons;
  for (const auto& r : skipped) {
    // Records outside the candidates say nothing about the filter, and counting them would make
    // the kept share look tiny on a run over few regions.
    if (r.first == "outside_candidates" || r.second == 0) continue;
    reaching += r.second;
    // The strict comparison lets the earlier reason win a tie. top points into skipped, which must
    // stay unchanged until the remedy is looked up.
    if (!top || r.second > top->second) top = &r;
    reasons +=
        format("%s%s %llu", reasons.empty() ? "" : ", ", r.first.c_str(), static_cast<unsigned long long>(r.second));
  }
  // Without a dropped record top is null, and there is no main reason to name.
  if (!top || reaching < least_records || static_cast<double>(accepted) >= kept_share * static_cast<double>(reaching))
    return "";
  return format(
      "corvex: the read filter kept %llu of %llu alignment records (those outside the candidate regions "
      "aside; dropped: %s): %s\n",
      static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(reaching), reasons.c_str(),
      filter_remedy(top->first));
}

uint64_t unscorable_variants(const run_state& rs) {
  if (rs.STR == 0) return 0;
  uint64_t n = 0;
  // A site adds at most one to the count, and a '+' or '-' variant beside the '#' one takes it
  // out.
  for (const site_t& site : rs.snvs)
    if (site.variant('#') && !site.variant('+') && !site.variant('-')) ++n;
  return n;
}

void check_library(run_state& rs) {
  const library_evidence& e = rs.evidence;
  run_checks& checks = rs.facts.checks;
  const unsigned long long records = e.records, paired = e.paired_records;
  uint64_t sense = e.sense, antisense = e.antisense;
  bool after_p0 = false, halves_expected = false;
  // The two pairing tests are not mirror images: under -p 1 a single paired record silences the
  // hint, while under -p 0 a single one brings it. An input without records gives neither.
  if (records > 0 && rs.PAIR == 1 && paired == 0) {
    keep_line(checks.pairing_hint,
              format("corvex: -p 1 (paired-end) is in effect, but none of the %llu alignment records read is paired; "
                     "for single-end reads use -p 0\n",
                     records));
    // Under -p 1 every single-end read counts as a second mate, on the
    // opposite strand: -p 0 would count each share into the other mode.
    std::swap(sense, antisense);
    after_p0 = true;
  } else if (records > 0 && rs.PAIR == 0 && paired > 0) {
    keep_line(checks.pairing_hint,
              format("corvex: -p 0 (single-end) is given, but %llu of the %llu alignment records read are paired; for "
                     "paired-end reads use -p 1\n",
                     paired, records));
    // Each mate counts on its own strand: a stranded library shows both.
    halves_expected = true;
  }
  const strand_advice strand = advise_strand(rs.STR, sense, antisense, after_p0);
  // Under -p 0 on paired records an even split is expected even of a stranded library, so advice
  // to use -s 0 would mislead and is dropped. A suggestion of 1 or 2 still goes through.
  if (!strand.line.empty() && !(halves_expected && strand.suggested == 0)) {
    keep_line(checks.strand_hint, strand.line);
    checks.suggested_strand = strand.suggested;
  }
  if (const std::string line = filter_advice(rs.facts.reads_accepted, rs.facts.reads_skipped); !line.empty())
    keep_line(checks.filter_hint, line);
  // Stored even when it is zero; only the warning depends on the count.
  checks.unscorable_variants = unscorable_variants(rs);
  if (checks.unscorable_variants > 0)
    warn(
        "corvex: %llu variant(s) with strand # cannot get an MI value under -s %d, which scores reads by strand; for "
        "a stranded library list the sites outside genes on both strands (corvex-candidates --stranded)\n",
        static_cast<unsigned long long>(checks.unscorable_variants), rs.STR);
}

}  // namespace corvex
