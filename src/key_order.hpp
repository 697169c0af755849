#pragma once
// The order of n items by a 32-bit key: a least-significant-digit radix sort
// of the keys (11 bits a pass, only as many passes as the spread of the keys
// needs), stable, so that items of one key keep their order; items already
// in order cost one look, and very many go to a comparison sort.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvex {

// Items the radix sort takes at most: its room, 16 bytes an item, stays
// within 2 MB; more are put in order by a comparison sort, in the same order.
constexpr uint32_t radix_sort_most = uint32_t{1} << 17;

// Fills order with 0..n-1 in the order of key(k), ties by k; scratch is the
// sort's room, kept by the caller from call to call.
template <class Key>
void order_by_key(uint32_t n, Key&& key, std::vector<uint32_t>& order, std::vector<uint64_t>& scratch) {
  order.resize(n);
  if (n == 0) return;
  if (n > radix_sort_most) {
    for (uint32_t k = 0; k < n; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      const uint32_t kx = key(x), ky = key(y);
      return kx < ky || (kx == ky && x < y);
    });
    return;
  }
  uint32_t lo = key(0), hi = lo;
  bool sorted = true;
  for (uint32_t k = 1, last = lo; k < n; ++k) {
    const uint32_t x = key(k);
    sorted = sorted && x >= last;
    last = x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (sorted) {
    for (uint32_t k = 0; k < n; ++k) order[k] = k;
    return;
  }
  // Each item as (key - lo) << 32 | k, sorted by the digits of its upper half.
  constexpr int digit = 11;
  constexpr uint32_t digits = uint32_t{1} << digit;
  scratch.resize(size_t{2} * n);
  uint64_t* from = scratch.data();
  uint64_t* to = from + n;
  for (uint32_t k = 0; k < n; ++k) from[k] = uint64_t{key(k) - lo} << 32 | k;
  const int bits = static_cast<int>(std::bit_width(hi - lo));
  std::array<uint32_t, digits> at;
  for (int shift = 32; shift < 32 + bits; shift += digit) {
    at.fill(0);
    for (uint32_t k = 0; k < n; ++k) ++at[(from[k] >> shift) & (digits - 1)];
    uint32_t sum = 0;
    for (uint32_t& a : at) sum += std::exchange(a, sum);
    for (uint32_t k = 0; k < n; ++k) to[at[(from[k] >> shift) & (digits - 1)]++] = from[k];
    std::swap(from, to);
  }
  for (uint32_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(from[k]);
}

}  // namespace corvex
