#include "regions.hpp"

#include <algorithm>

namespace corvex {

namespace {
constexpr int window_shift = 13;  // 8,192-bp windows
int64_t start_of(uint64_t iv) { return static_cast<int64_t>(iv >> 32); }
int64_t end_of(uint64_t iv) { return static_cast<int64_t>(static_cast<uint32_t>(iv)); }
}  // namespace

void region_index_t::add(uint32_t chr, uint32_t start, uint32_t end) {
  if (lists.size() <= chr) lists.resize(size_t{chr} + 1);
  lists[chr].intervals.push_back(uint64_t{start} << 32 | end);
}

std::vector<int32_t> bed_index_core(const std::vector<uint64_t>& sorted, int32_t* windows) {
  std::vector<int32_t> index;
  *windows = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const uint32_t sw = static_cast<uint32_t>(sorted[i] >> 32) >> window_shift;
    const uint32_t ew = static_cast<uint32_t>(sorted[i]) >> window_shift;
    if (index.size() <= ew) {
      size_t room = 1;
      while (room < size_t{ew} + 1) room <<= 1;
      index.resize(room, -1);
    }
    for (uint32_t w = sw; w <= ew; ++w)
      if (index[w] == -1) index[w] = static_cast<int32_t>(i);
    *windows = static_cast<int32_t>(ew + 1);
  }
  return index;
}

std::vector<uint64_t> bed_index_changes(const std::vector<uint64_t>& sorted) {
  std::vector<uint64_t> changes;
  // Intervals come by start, so the windows up to the furthest end seen so
  // far all have their first interval already; interval i is first only in
  // the windows it reaches beyond that.
  int64_t reached = -1;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int64_t sw = static_cast<uint32_t>(sorted[i] >> 32) >> window_shift;
    const int64_t ew = static_cast<uint32_t>(sorted[i]) >> window_shift;
    const int64_t from = std::max(sw, reached + 1);
    if (from > ew) continue;
    changes.push_back(static_cast<uint64_t>(from) << 32 | i);
    reached = ew;
  }
  return changes;
}

void bed_index(region_index_t& idx) {
  for (auto& list : idx.lists) {
    std::sort(list.intervals.begin(), list.intervals.end());
    list.intervals.shrink_to_fit();  // the list is read: no more room needed
    list.index = bed_index_changes(list.intervals);
  }
}

int bed_overlap_core(const region_list_t& list, int64_t beg, int64_t end) {
  if (list.intervals.empty()) return 0;
  int64_t first = 0;
  if (beg >= 0) {
    // The last change at or before beg's window.
    const uint64_t key = static_cast<uint64_t>(std::min<int64_t>(beg >> window_shift, UINT32_MAX)) << 32 | UINT32_MAX;
    const auto it = std::upper_bound(list.index.begin(), list.index.end(), key);
    if (it != list.index.begin()) first = static_cast<uint32_t>(*std::prev(it));
  }
  for (size_t i = static_cast<size_t>(first); i < list.intervals.size(); ++i) {
    const int64_t s = start_of(list.intervals[i]);
    if (s >= end) return 0;
    if (end_of(list.intervals[i]) > beg) return 1;
  }
  return 0;
}

int bed_overlap(const region_index_t& idx, uint32_t chr, int64_t beg, int64_t end) {
  if (chr >= idx.lists.size()) return 0;
  return bed_overlap_core(idx.lists[chr], beg, end);
}

bool region_cursor::covers_on(uint32_t chr, int64_t beg, int64_t end) {
  if (chr != chr_ || beg < last_) {
    chr_ = chr;
    list_ = chr < regions_->lists.size() ? &regions_->lists[chr] : nullptr;
    next_ = 0;
    max_end_ = 0;
  }
  last_ = beg;
  if (!list_) return false;
  const std::vector<uint64_t>& iv = list_->intervals;
  for (; next_ < iv.size() && static_cast<int64_t>(iv[next_] >> 32) <= beg; ++next_)
    max_end_ = std::max<int64_t>(max_end_, static_cast<uint32_t>(iv[next_]));
  // One that starts at or before beg and ends after it, or one that starts inside.
  return max_end_ > beg || (next_ < iv.size() && static_cast<int64_t>(iv[next_] >> 32) < end);
}

}  // namespace corvex
