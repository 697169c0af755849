/*
 * Turns the reads piled up on one candidate position into base counts, and those counts into the
 * values of the site's variants. An entry passes through entry_base, which yields a letter or 0,
 * and then CX_count_base, which adds it to the caller's tally and stores it in rs.reads under the
 * read's key. The tally has to be complete before CX_init_snv runs, because that copies it into
 * each variant of the site.
 */
#include "capture.hpp"

#include <cstring>

#include "bases.hpp"
#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

char entry_base(const bam_pileup1_t& entry) {
  if (entry.is_del || entry.is_refskip || entry.indel != 0) return 0;
  const bam1_t* b = entry.b;
  // A record without a sequence (SEQ *) shows no base anywhere.
  if (entry.qpos < 0 || entry.qpos >= b->core.l_qseq) return 0;
  const char base = seq_nt16_str[bam_seqi(bam_get_seq(b), entry.qpos)];
  return base == 'N' ? '\0' : base;
}

char CX_tally_base(int32_t PAIR, uint16_t flag, char& base, char ref_base, base_tally_t& tally) {
  if (base == '=') base = upper_base(ref_base);
  const bool forward = forward_fragment(flag, PAIR);
  if (const int32_t i = CX_base_index(base); i >= 0) {
    ++(forward ? tally.fwd : tally.rev)[i];
    ++tally.total[i];
  }
  return forward ? '+' : '-';
}

void CX_count_base(run_state& rs, std::string_view key, uint16_t flag, char base, char ref_base, base_tally_t& tally,
                   uint32_t chr, uint32_t coor) {
  // Has to run before the record call, because it replaces '=' in base: over a reference 'g' the
  // read is stored with 'G'.
  const char strand = CX_tally_base(rs.PAIR, flag, base, ref_base, tally);
  rs.reads.record(key, strand, chr, read_allele_t{coor, base});
}

void CX_pileup_seq(run_state& rs, const bam_pileup1_t& entry, char ref_base, base_tally_t& tally, uint32_t chr,
                   uint32_t coor) {
  if (const char base = entry_base(entry)) {
    read_key_buffer key;
    CX_count_base(rs, read_key(query_name(entry.b), entry_serial(entry), key), entry.b->core.flag, base, ref_base,
                  tally, chr, coor);
  }
}

void CX_init_snv(run_state& rs, uint32_t chr, uint32_t coor, const base_tally_t& tally, char refB, char upB,
                 char downB, message_limit* limit) {
  site_t* site = rs.snvs.lookup(chr, coor);
  if (!site) {
    warn_through(limit, "error : Can't find the snv!\n");
    return;
  }
  for (snv_t& v : site->variants) {
    if (v.strand == '+' || v.strand == '-') {
      // Widened to 64 bits before adding, so four 32-bit counts cannot wrap.
      const uint64_t fwd = uint64_t{tally.fwd[0]} + tally.fwd[1] + tally.fwd[2] + tally.fwd[3];
      const uint64_t rev = uint64_t{tally.rev[0]} + tally.rev[1] + tally.rev[2] + tally.rev[3];
      const strand_mode_counts modes = strand_modes_count(v.strand, fwd, rev);
      rs.evidence.sense += modes.sense;
      rs.evidence.antisense += modes.antisense;
    }
    const uint32_t* counts = tally.total;
    // With STR set, a variant not marked '#' takes the counts of one strand; otherwise 3 forward
    // and 2 reverse A give 5.
    if (rs.STR != 0 && v.strand != '#') counts = variant_strand(rs.STR, '+') == v.strand ? tally.fwd : tally.rev;
    std::memcpy(v.ACGT, counts, sizeof v.ACGT);
    summarise_variant(v, refB, upB, downB, nullptr);  // a site without reads keeps its empty type
  }
}

}  // namespace corvex
