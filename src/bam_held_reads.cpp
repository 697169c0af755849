/*
 * Feeds a position scan from each file through a single look-ahead record: fill() loads it, and
 * read_to() and skip_to() consume it by clearing have_next_. Reads that are kept move into held,
 * and release() hands their buffers to spare_ for new_record() to use again. first_clean() drives
 * all files together.
 */
#include "bam_held_reads.hpp"

#include <algorithm>
#include <new>

namespace corvex {

void file_stream::read_to(int32_t tid, int64_t pos) {
  while (fill()) {
    const bam1_core_t& c = next_->core;
    if (c.tid > tid || (c.tid == tid && c.pos > pos)) return;
    have_next_ = false;
    const int64_t end = next_end_;
    if (c.tid == tid) max_end_ = std::max(max_end_, end);
    // admit() stands first so that the limit is asked about every record read here, even one on an
    // earlier chromosome or with no reference length.
    const bool held_here = limit_.admit(c.tid, c.pos, end) && c.tid == tid && end > c.pos;
    bam_pileup_cd cd{};
    if (held_here) number_unnamed(&in_, next_.get(), &cd);  // as the engine numbers the records it holds
    if (listener_ && (held_here || query_name(next_.get()) != "*"))
      cd.i = listener_->record(next_.get(), end, held_here, cd.i);
    if (!held_here) continue;
    cigar_cursor cursor(next_.get());
    held.push_back(held_read{std::move(next_), end, cursor, cd});
    // The move above left next_ null, and fill() needs a record to read into.
    next_ = new_record();
  }
}

void file_stream::skip_to(int32_t tid, int64_t pos) {
  while (fill()) {
    const bam1_core_t& c = next_->core;
    if (c.tid > tid || (c.tid == tid && c.pos > pos)) return;
    have_next_ = false;
    if (c.tid == tid) max_end_ = std::max(max_end_, next_end_);
  }
}

void file_stream::release(int32_t tid, int64_t pos) {
  size_t kept = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].b->core.tid == tid && held[i].end > pos) {
      if (kept != i) held[kept] = std::move(held[i]);
      ++kept;
    } else {
      spare_.push_back(std::move(held[i].b));
    }
  }
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
}

bam1_ptr file_stream::new_record() {
  if (!spare_.empty()) {
    bam1_ptr b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  bam1_ptr b(bam_init1());
  if (!b) throw std::bad_alloc();
  return b;
}

bool file_stream::fill() {
  if (have_next_) return true;
  if (at_end_) return false;
  const int ret = mplp_func(&in_, next_.get());
  if (ret >= 0) {
    next_end_ = in_.end;
    return have_next_ = true;
  }
  if (ret < -1) scan_failure(all_);
  at_end_ = true;
  return false;
}

spans_t candidate_spans(const region_index_t& regions, uint32_t chr) {
  spans_t spans;
  if (chr >= regions.lists.size()) return spans;
  for (uint64_t iv : regions.lists[chr].intervals) {  // sorted by start
    const auto beg = static_cast<uint32_t>(iv >> 32), end = static_cast<uint32_t>(iv);
    if (end <= beg) continue;
    // Touching spans merge too: 10-20 and 20-30 become one span 10-30.
    if (!spans.empty() && beg <= spans.back().second)
      spans.back().second = std::max(spans.back().second, end);
    else
      spans.emplace_back(beg, end);
  }
  return spans;
}

int64_t first_clean(std::vector<file_stream>& files, int32_t tid, int64_t from, bool admit, int64_t limit) {
  for (;;) {
    int64_t next = no_pos, reach = -1;
    for (file_stream& f : files) {
      next = std::min(next, f.next_start(tid));
      reach = std::max(reach, f.max_end());
    }
    // With from 100, reach 120 and next 118, 121 lies past 118, so reading goes on; if reach is
    // then 125 and next 130, 126 is returned. When no file has a record left on tid, next is
    // no_pos and the loop ends.
    const int64_t clean = std::max(from, reach + 1);
    if (clean <= next) return clean;
    if (next > limit) return -1;
    for (file_stream& f : files) admit ? f.read_to(tid, next) : f.skip_to(tid, next);
  }
}

}  // namespace corvex
