#pragma once
// Per-site capture on the pile-up path: each pile-up entry at a candidate
// position becomes a counted base and an observation of its read; then the
// site's variants get the counts, the major base, the reference context and
// the change type.
#include <htslib/sam.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "bam_read_window.hpp"
#include "bases.hpp"
#include "message_limit.hpp"
#include "strand.hpp"

namespace corvex {

struct run_state;
struct pileup_config_t;
struct scan_files;

// The base counts of one position, summed over every input file. Each group
// is indexed A, C, G, T; total is always fwd + rev per base.
struct base_tally_t {
  uint32_t fwd[4] = {0, 0, 0, 0};    // bases on forward fragments
  uint32_t rev[4] = {0, 0, 0, 0};    // bases on reverse fragments
  uint32_t total[4] = {0, 0, 0, 0};  // bases on either
};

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
void CX_init_snv(run_state& rs, uint32_t chr, uint32_t coor, const base_tally_t& tally, char refB, char upB, char downB,
                 message_limit* limit = nullptr);

// Captures one position of a scan: the entries of every file, file by file,
// are counted and recorded, then the site at the position is summarised.
// The observations go to the read table, or, when window is given, to the
// read window (an entry's cd.i is then its read's window slot). no_site caps
// the message on a position without a site; quiet leaves the scan's
// messages out (a scan run again after a window overrun, whose first run
// wrote them).
class position_capture {
 public:
  position_capture(run_state& rs, const pileup_config_t& conf, const scan_files& files, message_limit& no_site,
                   read_window* window = nullptr, bool quiet = false);
  ~position_capture();
  // plp[i][0..n_plp[i]) are file i's entries at 0-based pos of header tid.
  void capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp);
  // The same for entries read on another thread: their records' names (at
  // name_at[i], name_len[i] bytes of names), flags and bases (entry_base).
  struct observed_base {
    uint64_t serial;  // of a record without a name (read_key)
    uint32_t name_at;
    uint16_t name_len;
    uint16_t flag;
    char base;
  };
  void capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names);
  // The same for the read window: each entry's record, numbered in
  // records (its read's window slot and its flag), and base.
  struct window_base {
    uint32_t record;
    char base;
  };
  struct window_record {
    uint32_t slot;
    uint16_t flag;
  };
  void capture_slots(int32_t tid, int64_t pos, const window_base* obs, size_t n, const window_record* records);
  // The read window, or null.
  read_window* window() const;
  // The progress line, drawn now and then from the scan.
  void progress(int32_t tid, int64_t pos);
  void clear_progress();

 private:
  struct impl;
  struct position;
  position start(int32_t tid, int64_t pos);
  void finish(position& at, int64_t pos);
  std::unique_ptr<impl> impl_;
};

}  // namespace corvex
