#pragma once
// The settings of the pile-up path and its read filter: what every unit of
// the BAM evidence path reads, and none writes once the run has fixed them.
#include <htslib/sam.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reference.hpp"
#include "region_option.hpp"
#include "regions.hpp"

namespace corvex {

// The name the pile-up path's messages begin with ("[mpileup] ...").
inline constexpr const char* mpileup_who = "mpileup";

// The pile-up settings: fixed, but for the reference, the candidate list (cut
// to the -r regions) and the filters of their own options.
struct pileup_config_t {
  static constexpr uint32_t skip_improper_pairs = 0x8;  // paired but not properly paired reads are skipped
  static constexpr uint32_t detect_overlaps = 0x1000;   // the engine's mate-overlap handling is on

  int32_t min_mq = 0;                   // reads below it are skipped (0: every read passes)
  uint32_t flags = 0;                   // skip_improper_pairs | detect_overlaps
  int32_t min_bq = -1;                  // entries below it are skipped (-1: every entry passes)
  int32_t max_depth = 0;                // per-file depth limit of the engine
  bool use_engine = false;              // scan through htslib's pile-up engine (a check)
  bool index_jumps = false;             // the streaming scan may read through an index (sparse candidates, ranges)
  int32_t range_threads = 0;            // threads for ranges read through the index (-@)
  bool timing = false;                  // CORVEX_TIMING set: the scans say how they read
  bool read_window = false;             // the scan feeds a read window, which reads SA tags (CRAM decodes them)
  uint32_t filter_mask = 0;             // flag bits that exclude a read
  std::optional<std::string> ref_path;  // the -f path, when its index loaded
  std::optional<reference> ref;         // source of reference bases, or none
  region_index_t regions;               // candidate regions, by chromosome id
  std::vector<region_option_t> cut;     // the -r regions the candidates were cut to (none: not cut)
};

// The fields a CRAM file decodes for the scan (CRAM_OPT_REQUIRED_FIELDS).
inline int cram_fields(const pileup_config_t& conf) {
  return SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_CIGAR | SAM_RNEXT | SAM_PNEXT | SAM_TLEN |
         SAM_SEQ | SAM_QUAL | (conf.read_window ? SAM_AUX : 0);
}

// Why the read callback leaves a record out, in the order it asks; a record
// with several flags counts under the first.
enum skip_reason {
  skip_unmapped,
  skip_secondary,
  skip_qcfail,
  skip_duplicate,
  skip_supplementary,       // with --skip-supplementary
  skip_no_sequence,         // SEQ "*"
  skip_outside_candidates,  // covers no candidate region
  skip_improper_pair,
  skip_low_mapping_quality,  // below --min-mapping-quality
  skip_reasons
};
inline constexpr const char* skip_reason_names[skip_reasons] = {
    "unmapped",    "secondary",          "qcfail",        "duplicate",          "supplementary",
    "no_sequence", "outside_candidates", "improper_pair", "low_mapping_quality"};

// The read filter's tests of a mapped record, in the order of skip_reason:
// the excluding flags, a record without a sequence (SEQ "*", as secondary
// and supplementary records often are: it shows no base anywhere, and the
// engine's mate-overlap pass fails on one), then covers() (does the record cover a candidate
// region; asked only when the flags pass), the pairs that are not properly
// paired, the mapping quality. Returns the first that fails, or skip_reasons
// when the record may enter the pile-up.
template <class Covers>
skip_reason read_skip_reason(const bam1_core_t& c, const pileup_config_t& conf, Covers&& covers) {
  if (const uint32_t out = c.flag & conf.filter_mask)
    return out & BAM_FSECONDARY ? skip_secondary
           : out & BAM_FQCFAIL  ? skip_qcfail
           : out & BAM_FDUP     ? skip_duplicate
                                : skip_supplementary;
  if (c.l_qseq == 0) return skip_no_sequence;
  if (!covers()) return skip_outside_candidates;
  if ((conf.flags & pileup_config_t::skip_improper_pairs) && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR))
    return skip_improper_pair;
  if (c.qual < conf.min_mq) return skip_low_mapping_quality;
  return skip_reasons;
}

}  // namespace corvex
