#pragma once
// The active-read window of a coordinate-sorted scan: the reads whose
// alignments the scan has not finished with, each with its creation number,
// fragment strand and observations in recording order. A read is complete
// once the scan has read every record starting at or before the last point
// its records name (the mate's start, the other alignments of an SA tag) and
// has passed the end of every record of it that the depth limit held; then a
// read of two or more observations goes to the pair stage's stream, and the
// read is dropped. A read of one observation is never kept past that point.
//
// A read that comes back once complete (the same name in two input files, a
// record no record the window saw names: an alignment named only by the SA
// tag of a mate the read filter left out) would change the table: the window keeps the
// 64-bit key hash of every read it numbered, and finish() throws
// window_overrun when one was handed over twice; the caller then runs the
// scan again on the read-table route.
#include <htslib/sam.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reads.hpp"

namespace corvex {

class pair_stream;

// A point of the scan, ordered as the scan meets them: header tid, then
// 0-based position.
using scan_point = uint64_t;
inline scan_point point_of(int32_t tid, int64_t pos) {
  return (static_cast<uint64_t>(tid) << 40) | (static_cast<uint64_t>(pos) & ((uint64_t{1} << 40) - 1));
}
// The point past every position of tid.
inline scan_point end_of_tid(int32_t tid) { return point_of(tid, (int64_t{1} << 40) - 1); }

// The point past every point of the scan: a read that waits for it is
// completed by read_window::finish.
constexpr scan_point end_of_scan = UINT64_MAX;

// Thrown by read_window::finish when a read came back after it was handed
// over (or two keys share a hash).
struct window_overrun {};

// What the window needs of one accepted record: its read key and the points
// it names. Made from the record on the thread that reads it.
struct record_reach {
  scan_point own = 0;    // the record's end when held, else its start
  scan_point until = 0;  // the last point its read waits for: own, the mate's start, the SA tag's starts
};

// The reach of record b (raw reference end `end`) of header hdr; `held` when
// the depth limit holds it. A record named "*" is a read of its own and names
// no other.
record_reach reach_of(const bam1_t* b, int64_t end, bool held, const sam_hdr_t* hdr);

// Whether record b names its mate's start (paired, the mate mapped, b named),
// and that start.
bool mate_start(const bam1_t* b, scan_point* at);

// The slot of a record the window passed over (see window_needs): such a
// record shows no base at any candidate position, so no observation names it.
constexpr uint32_t passed_over = UINT32_MAX;

// Whether the window must see an accepted record: one the depth limit holds
// (`held`; the read filter keeps only records that reach a candidate site)
// may show a base, and one with an SA tag names other alignments of its
// read. Another, a record the depth limit dropped, is passed over without
// its key being worked out: it would only keep its read in the window for
// its mate's start, which every other record of the fragment names as well
// (the mate's own other alignments name it by SA). Passing a record over
// only ever shortens a read's stay, so a read whose records it parts comes
// back once handed over, and finish() tells (window_overrun): the tables
// stay exact.
bool window_needs(const bam1_t* b, bool held);

// What the window measured, for CORVEX_TIMING.
struct window_stats {
  uint64_t reads = 0;             // reads numbered (those with an observation)
  uint64_t handed = 0;            // of them, handed to the pair stage (two or more observations)
  uint64_t waited = 0;            // reads that waited past the end of their own held records
  uint64_t longest_wait = 0;      // positions the longest of those waited on one chromosome
  uint64_t waited_elsewhere = 0;  // reads that waited for a point on another chromosome
  size_t most_live = 0;           // reads in the window at once, at most
  size_t most_bytes = 0;          // bytes the window held at once, at most (completed keys aside)
  uint64_t passed = 0;            // records passed over (window_needs)
  size_t completed_keys = 0;      // key hashes kept, and their bytes
  size_t completed_bytes = 0;
  double pair_seconds = 0;  // the scan waited for the pair stage
};

class read_window {
 public:
  // Complete reads go to pairs a batch at a time, on a thread of their own
  // when threads > 0 (the scan goes on meanwhile), and finish() sorts the key
  // hashes on `threads` threads; timed: the time the scan waits for the pair
  // stage is measured (window_stats).
  read_window(pair_stream& pairs, unsigned threads, bool timed);
  ~read_window();
  read_window(const read_window&) = delete;
  read_window& operator=(const read_window&) = delete;

  // An accepted record of read `key` was read: the read waits until reach.until.
  // Returns the read's slot, for its observations (valid while the read is
  // in the window, which it is until the scan passes the record's end when
  // held).
  uint32_t add_record(std::string_view key, const record_reach& reach) {
    return add_record(key, read_table::key_hash(key), reach);
  }
  // The same with the key's read_table::key_hash, worked out on another thread, say.
  uint32_t add_record(std::string_view key, uint64_t hash, const record_reach& reach);
  // Another record of the read in slot, which the caller knows to be still
  // in the window: some earlier record of it waits for a point at or after
  // this record's start, and nothing has been advanced past that point.
  void add_to(uint32_t slot, const record_reach& reach);
  // One observation (coordinate, base, chromosome id) of the read in slot,
  // whose fragment strand is `strand` (the first observation's holds).
  void observe(uint32_t slot, char strand, read_allele_t obs);
  // Every accepted record starting at or before `point` has been added:
  // completes the reads that wait for nothing past it.
  void advance(scan_point point);
  // The scan is over: completes every read left. Throws window_overrun when
  // some read was handed over twice.
  void finish();
  // n more records were passed over (window_needs), for the stats.
  void note_passed(uint64_t n);

  const window_stats& stats() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace corvex
