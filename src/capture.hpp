#pragma once
// Per-site capture on the pile-up path: each pile-up entry at a candidate
// position becomes a counted base and an observation of its read; then the
// site's variants get the counts, the major base, the reference context and
// the change type.
#include <htslib/sam.h>

#include <cstdint>
#include <string_view>

#include "bases.hpp"
#include "message_limit.hpp"
#include "strand.hpp"

namespace corvex {

struct run_state;

// The base counts of one position, summed over every input file. Each group
// is indexed A, C, G, T; total is always fwd + rev per base.
struct base_tally_t {
  uint32_t fwd[4] = {0, 0, 0, 0};    // bases on forward fragments
  uint32_t rev[4] = {0, 0, 0, 0};    // bases on reverse fragments
  uint32_t total[4] = {0, 0, 0, 0};  // bases on either
};

// The record's whole query name: the read key.
inline std::string_view query_name(const bam1_t* b) {
  return std::string_view(bam_get_qname(b), static_cast<size_t>(b->core.l_qname) - 1 - b->core.l_extranul);
}

// True when the record's fragment lies on the forward strand; a record
// without flag 0x40 counts as a second mate in paired mode.
inline bool forward_fragment(uint16_t flag, int32_t PAIR) {
  return fragment_strand((flag & BAM_FREVERSE) ? '-' : '+', (flag & BAM_FREAD1) != 0, PAIR) == '+';
}

// Whether the entry's base quality reaches min_bq; deletions and reference
// skips, which count nothing, always pass.
inline bool base_quality_passes(const bam_pileup1_t& entry, int32_t min_bq) {
  if (min_bq <= 0 || entry.is_del || entry.is_refskip) return true;
  return bam_get_qual(entry.b)[entry.qpos] >= min_bq;
}

// The serial number_unnamed gave the entry's record (0 for a named one).
inline uint64_t entry_serial(const bam_pileup1_t& entry) { return static_cast<uint64_t>(entry.cd.i); }

// One pile-up entry at 1-based coordinate coor of chromosome id chr:
// ref_base is the reference base there as fetched (any case; 'N' for none).
// Deletions, reference skips, a base followed by an insertion or deletion, a
// record without a sequence and a read base N contribute nothing; '=' takes
// ref_base; A/C/G/T are counted in the tally; every base but N is recorded in
// rs.reads in upper case under the record's query name (its read_key, with
// the entry_serial of a record named "*").
void CX_pileup_seq(run_state& rs, const bam_pileup1_t& entry, char ref_base, base_tally_t& tally, uint32_t chr,
                   uint32_t coor);

// CX_pileup_seq in two steps, for a scan that reads entries on one thread and
// counts them on another: the base an entry shows as read ('=' kept), or 0
// when it contributes nothing; then the counting and recording of that base
// under the record's read key (read_key) and with its flag.
char entry_base(const bam_pileup1_t& entry);
// The counting alone: a base of entry_base ('=' becomes ref_base in upper
// case, in place) counted in the tally when it is A, C, G or T; returns the
// fragment strand of a record with that flag.
char CX_tally_base(int32_t PAIR, uint16_t flag, char& base, char ref_base, base_tally_t& tally);
void CX_count_base(run_state& rs, std::string_view key, uint16_t flag, char base, char ref_base, base_tally_t& tally,
                   uint32_t chr, uint32_t coor);

// Writes the tally, chosen per variant by STR, and the reference context
// (upper case, forward strand) into every variant of the site, and adds to
// rs.evidence what each strand mode would count at its '+'/'-' variants; a
// position without a site gets "error : Can't find the snv!" on standard error
// (through limit, when given).
void CX_init_snv(run_state& rs, uint32_t chr, uint32_t coor, const base_tally_t& tally, char refB, char upB,
                 char downB, message_limit* limit = nullptr);

}  // namespace corvex
