#include "regions.hpp"

#include <algorithm>

namespace corvex {

namespace {
constexpr int window_shift = 13;  // 8,192-bp windows
int32_t start_of(uint64_t iv) { return static_cast<int32_t>(iv >> 32); }
int32_t end_of(uint64_t iv) { return static_cast<int32_t>(static_cast<uint32_t>(iv)); }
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

void bed_index(region_index_t& idx) {
  for (auto& list : idx.lists) {
    std::sort(list.intervals.begin(), list.intervals.end());
    list.index = bed_index_core(list.intervals, &list.windows);
  }
}

int bed_overlap_core(const region_list_t& list, int32_t beg, int32_t end) {
  if (list.intervals.empty()) return 0;
  const int32_t w = beg >> window_shift;
  const int32_t n = list.windows;
  int32_t first = -1;
  if (w >= 0 && n > 0) {
    first = list.index[static_cast<size_t>(w < n ? w : n - 1)];
    // An empty window: start from the nearest earlier window that has an entry.
    for (int32_t k = std::min(w, n) - 1; first == -1 && k >= 0; --k) first = list.index[static_cast<size_t>(k)];
  }
  if (first < 0) first = 0;
  for (size_t i = static_cast<size_t>(first); i < list.intervals.size(); ++i) {
    const int32_t s = start_of(list.intervals[i]);
    if (s >= end) return 0;
    if (end_of(list.intervals[i]) > beg) return 1;
  }
  return 0;
}

int bed_overlap(const region_index_t& idx, uint32_t chr, int32_t beg, int32_t end) {
  if (chr >= idx.lists.size()) return 0;
  return bed_overlap_core(idx.lists[chr], beg, end);
}

}  // namespace corvex
