#pragma once
// The places of the pairs one worker of the pair stage met lately: (part,
// coor1, coor2) -> the pair's number in its part. The reads of a round come in
// genome order and neighbours share most of their pairs, so most updates find
// their pair here, in a table small enough to stay in the core's own cache,
// instead of in the part's index, whose slots lie anywhere in a large array.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvex {

// Two entries a slot (a cache line holds two slots), the newest key pushing
// out the older of its slot. A key is compared whole, so an entry never
// stands for another pair; it holds as long as the numbers in the parts hold
// (until the pair table is put in order). Threads: one.
class pair_places {
 public:
  static constexpr uint32_t none = UINT32_MAX;
  // 2^14 slots of two 16-byte entries: half the core's own cache.
  static constexpr unsigned default_bits = 14;

  explicit pair_places(unsigned bits = default_bits) : bits_(bits), slots_(size_t{1} << bits) {}

  // The slot a key takes.
  // (Multiplying by the golden ratio spreads the partners of one coor1,
  // consecutive numbers, over the slots as evenly as can be.)
  size_t slot_of(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    const uint64_t key = (uint64_t{coor1} << 32 | coor2) ^ static_cast<uint64_t>(part) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
  }

  // The number of the pair in its part, or none.
  uint32_t find(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    for (const entry& e : slots_[slot_of(part, coor1, coor2)].ways)
      if (e.part == part && e.coor1 == coor1 && e.coor2 == coor2) return e.at;
    return none;
  }

  // Where the slot of a key lies, for a prefetch. (g++ 12 takes a function
  // that does no more than prefetch for one without effects and drops its
  // calls: the caller prefetches.)
  const void* slot_address(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    return &slots_[slot_of(part, coor1, coor2)];
  }

  // Keeps the pair's number, in place of the older of the two its slot
  // holds.
  void put(uint32_t part, uint32_t coor1, uint32_t coor2, uint32_t at) {
    entry* ways = slots_[slot_of(part, coor1, coor2)].ways;
    ways[1] = ways[0];
    ways[0] = entry{coor1, coor2, part, at};
  }

  // Forgets every pair.
  void clear() { std::fill(slots_.begin(), slots_.end(), slot{}); }

  size_t slots() const { return slots_.size(); }

 private:
  struct entry {
    uint32_t coor1 = 0, coor2 = 0;
    uint32_t part = none;  // none: an empty slot (no part is numbered so)
    uint32_t at = none;
  };
  // Aligned so that a slot lies in one cache line.
  struct alignas(32) slot {
    entry ways[2];  // the newer first
  };
  static_assert(sizeof(slot) == 32);

  unsigned bits_;
  std::vector<slot> slots_;
};

}  // namespace corvex
