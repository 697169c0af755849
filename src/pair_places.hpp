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

// One entry a slot, the newest key taking the slot. A key is compared whole,
// so an entry never stands for another pair; it holds as long as the numbers
// in the parts hold (until the pair table is put in order). Threads: one.
class pair_places {
 public:
  static constexpr uint32_t none = UINT32_MAX;
  // 2^15 slots of 16 bytes: half the core's own cache.
  static constexpr unsigned default_bits = 15;

  explicit pair_places(unsigned bits = default_bits) : bits_(bits), slots_(size_t{1} << bits) {}

  // The slot a key takes.
  size_t slot_of(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    const uint64_t h = ((uint64_t{coor1} << 32 | coor2) ^ uint64_t{part} << 48) * 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>((h ^ h >> 29) >> (64 - bits_));
  }

  // The number of the pair in its part, or none.
  uint32_t find(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    const entry& e = slots_[slot_of(part, coor1, coor2)];
    return e.part == part && e.coor1 == coor1 && e.coor2 == coor2 ? e.at : none;
  }

  // Where the slot of a key lies, for a prefetch. (g++ 12 takes a function
  // that does no more than prefetch for one without effects and drops its
  // calls: the caller prefetches.)
  const void* slot_address(uint32_t part, uint32_t coor1, uint32_t coor2) const {
    return &slots_[slot_of(part, coor1, coor2)];
  }

  // Keeps the pair's number, in place of whatever had its slot.
  void put(uint32_t part, uint32_t coor1, uint32_t coor2, uint32_t at) {
    slots_[slot_of(part, coor1, coor2)] = entry{coor1, coor2, part, at};
  }

  // Forgets every pair.
  void clear() { std::fill(slots_.begin(), slots_.end(), entry{}); }

  size_t slots() const { return slots_.size(); }

 private:
  struct entry {
    uint32_t coor1 = 0, coor2 = 0;
    uint32_t part = none;  // none: an empty slot (no part is numbered so)
    uint32_t at = none;
  };
  static_assert(sizeof(entry) == 16);

  unsigned bits_;
  std::vector<entry> slots_;
};

}  // namespace corvex
