#pragma once
// Each file's held reads in the streaming scan: the read filter, the depth
// limit, and the reads held on the chromosome being scanned, in the file's
// order; and the walk over the candidate positions that hands on the entries
// of every file at each position they cover, in the engine's order.
#include <htslib/sam.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "bam_engine_model.hpp"
#include "bam_filter.hpp"
#include "hts.hpp"
#include "regions.hpp"

namespace corvex {

// Told of every accepted record a scan reads past the depth limit, held or
// not, in reading order (a record named "*" only when held): record() returns
// what the entries of a held record carry in cd.i in place of serial, the
// number number_unnamed gave it.
class record_listener {
 public:
  virtual ~record_listener() = default;
  virtual int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) = 0;
};

struct held_read {
  bam1_ptr b;
  int64_t end;  // raw reference end: pos plus the CIGAR's reference length
  cigar_cursor cursor;
  bam_pileup_cd cd;  // the serial of a record without a name
};

// One input file of the streaming scan: the read filter, the depth limit, and
// the reads held on the chromosome being scanned, in the file's order.
class file_stream {
 public:
  file_stream(pileup_input_t& in, const std::vector<pileup_input_t>& all, int32_t max_depth,
              record_listener* listener = nullptr)
      : in_(in), all_(all), limit_(max_depth), listener_(listener), next_(new_record()) {}

  // Reads every accepted record that starts at or before (tid, pos) through
  // the depth limit; those held on tid that cover a position join held.
  void read_to(int32_t tid, int64_t pos);

  // Passes over every accepted record that starts at or before (tid, pos):
  // they belong to the range before this one.
  void skip_to(int32_t tid, int64_t pos);

  // The largest raw end among the records read on the chromosome so far.
  int64_t max_end() const { return max_end_; }
  // The depth limit as it stands when the engine has just reached pos on
  // tid with nothing held (the start of a range).
  void restart_limit(int32_t tid, int64_t pos) { limit_.restart(tid, pos); }

  // Lets go of the held reads that end at or before pos or lie on another
  // chromosome, keeping the others' order.
  void release(int32_t tid, int64_t pos);

  // The start of the next accepted record when it lies on tid, else none.
  int64_t next_start(int32_t tid) {
    if (!fill() || next_->core.tid != tid) return std::numeric_limits<int64_t>::max();
    return next_->core.pos;
  }

  // Reads the rest of the file: a read error or an unsorted record there
  // fails the run as it would have on the way.
  void drain() {
    while (fill()) have_next_ = false;
  }

  std::vector<held_read> held;

 private:
  bam1_ptr new_record();
  // Whether next_ holds the file's next accepted record.
  bool fill();

  pileup_input_t& in_;
  const std::vector<pileup_input_t>& all_;
  depth_limit limit_;
  record_listener* listener_;
  std::vector<bam1_ptr> spare_;
  bam1_ptr next_;
  int64_t next_end_ = 0;  // next_'s raw end
  bool have_next_ = false, at_end_ = false;
  int64_t max_end_ = -1;
};

// Candidate positions as sorted, disjoint spans [first, second), 0-based (the
// region lists' 32-bit coordinates: a dense list has a span a site).
using spans_t = std::vector<std::pair<uint32_t, uint32_t>>;

// The candidate positions of one chromosome.
spans_t candidate_spans(const region_index_t& regions, uint32_t chr);

constexpr int64_t no_pos = std::numeric_limits<int64_t>::max();

// The first position at or after from where no record of any file that starts
// before it reaches it (raw end at or past it): there the depth limit of every
// file holds nothing, so a scan may start afresh. Reads on up to that point,
// admitting the records (admit) or passing over them; with limit, only the
// records that start at or before it, and gives -1 when it cannot tell from
// them (called again with a later limit, it goes on where it stopped).
int64_t first_clean(std::vector<file_stream>& files, int32_t tid, int64_t from, bool admit, int64_t limit = no_pos);

// Scans the candidate positions of tid in [from, the first clean position at
// or after upto): every position some held read covers goes to sink with the
// entries of every file, in the engine's order.
template <class Sink>
void scan_positions(std::vector<file_stream>& files, int32_t tid, const spans_t& spans, int64_t from, int64_t upto,
                    std::vector<std::vector<bam_pileup1_t>>& entries, Sink&& sink) {
  const size_t n = files.size();
  std::vector<const bam_pileup1_t*> plp(n);
  std::vector<int> n_plp(n);
  int64_t stop = upto == no_pos ? no_pos : -1;  // the range's end, once known
  size_t s = 0;
  int64_t pos = from;
  while (s < spans.size()) {
    if (pos >= spans[s].second) {
      ++s;
      continue;
    }
    pos = std::max<int64_t>(pos, spans[s].first);
    // The range's end is found as the scan goes, reading no record that
    // starts past the position (the reads there wait until it gets to them).
    if (pos >= upto && stop < 0) stop = first_clean(files, tid, upto, true, pos);
    if (pos >= stop && stop >= 0) return;
    bool covered = false;
    for (file_stream& f : files) {
      f.read_to(tid, pos);
      f.release(tid, pos);
      for (const held_read& r : f.held) covered = covered || r.b->core.pos <= pos;
    }
    if (!covered) {  // on to the next read's start
      int64_t next = no_pos;
      for (file_stream& f : files) {
        next = std::min(next, f.next_start(tid));
        for (const held_read& r : f.held) next = std::min<int64_t>(next, r.b->core.pos);
      }
      if (next == no_pos) return;
      pos = std::max(pos + 1, next);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      entries[i].clear();
      for (held_read& r : files[i].held) {
        bam_pileup1_t& e = entries[i].emplace_back();
        e.b = r.b.get();
        e.cd = r.cd;
        r.cursor.entry(r.b.get(), pos, e);
      }
      n_plp[i] = static_cast<int>(entries[i].size());
      plp[i] = entries[i].data();
    }
    sink(tid, pos, n_plp.data(), plp.data());
    ++pos;
  }
}

}  // namespace corvex
