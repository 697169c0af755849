#pragma once
// Region index: does a half-open range of 0-based positions on a chromosome
// overlap any interval of the candidate list? Intervals are appended while the
// list is read, then sorted and indexed once; queries are read-only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvex {

// The intervals of one chromosome. The index holds the linear index of
// bed_index_core only where it changes, so that its size follows the number
// of intervals, not the largest coordinate: window << 32 | first interval
// reaching it, ascending; a window between entries answers as the entry
// before it.
struct region_list_t {
  std::vector<uint64_t> intervals;  // start << 32 | end (exclusive); sorted once indexed
  std::vector<uint64_t> index;      // window << 32 | interval, at most one entry per interval
};

// Per-chromosome interval lists, indexed by chromosome id (run_state::chroms).
struct region_index_t {
  std::vector<region_list_t> lists;

  // Appends the interval [start, end) to the chromosome's list.
  void add(uint32_t chr, uint32_t start, uint32_t end);
};

// Sorts every list and builds its linear index; called once after the last add.
void bed_index(region_index_t& idx);

// Builds the linear index of a sorted interval array: per 8,192-bp window the
// first interval reaching it, or -1; gives back the number of windows covered
// in *windows. Its size grows with the largest coordinate: the region index
// keeps only its changes (bed_index_changes), and this stays as their reference.
std::vector<int32_t> bed_index_core(const std::vector<uint64_t>& sorted, int32_t* windows);

// The entries of region_list_t::index for a sorted interval array.
std::vector<uint64_t> bed_index_changes(const std::vector<uint64_t>& sorted);

// 1 if an interval of the list overlaps [beg, end), else 0. Positions are
// 64-bit, as htslib's: the list's coordinates reach 2^32 - 1.
int bed_overlap_core(const region_list_t& list, int64_t beg, int64_t end);

// 1 if an interval of chromosome chr overlaps [beg, end), else 0; a chromosome
// without intervals (or no_id) answers 0. The documented query, and the
// reference of region_cursor.
int bed_overlap(const region_index_t& idx, uint32_t chr, int64_t beg, int64_t end);

// Answers bed_overlap(regions, chr, beg, end) for the ranges of a scan, whose
// starts only move forward on each chromosome, in constant time per range
// (amortised); going back or to another chromosome starts over.
// Threads: one thread a cursor; the index it walks is read-only.
class region_cursor {
 public:
  explicit region_cursor(const region_index_t& regions) : regions_(&regions) {}
  bool covers(uint32_t chr, int64_t beg, int64_t end) {
    // Most starts pass no interval's start: answered here, without a call.
    if (chr == chr_ && beg >= last_ && list_) {
      const std::vector<uint64_t>& iv = list_->intervals;
      const bool more = next_ < iv.size();
      if (!more || static_cast<int64_t>(iv[next_] >> 32) > beg) {
        last_ = beg;
        return max_end_ > beg || (more && static_cast<int64_t>(iv[next_] >> 32) < end);
      }
    }
    return covers_on(chr, beg, end);
  }

 private:
  bool covers_on(uint32_t chr, int64_t beg, int64_t end);

  const region_index_t* regions_;
  const region_list_t* list_ = nullptr;
  uint32_t chr_ = UINT32_MAX;  // no chromosome yet
  int64_t last_ = -1;
  size_t next_ = 0;      // intervals [0, next_) start at or before last_
  int64_t max_end_ = 0;  // the largest end among them
};

}  // namespace corvex
