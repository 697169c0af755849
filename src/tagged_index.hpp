#pragma once
// An open-addressing hash index from keys to entry numbers, for tables that
// keep their entries themselves (numbered 0, 1, ... in order of addition).
// A slot holds the upper half of the key's hash beside the entry number + 1
// (0 marks an empty slot), so a probe looks at an entry only when the hashes
// agree, and growing never goes back to the entries. The probe starts at the
// slot that upper half scales to (tag * slots / 2^32), so any slot count
// works: First to begin with, doubled whenever an addition would take the
// load past Num/Den, and cut to the entries by fit().
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace corvex {

// The finaliser of a 64-bit mixer: spreads keys that differ mostly in their
// low bits (coordinates) over the whole hash, as the index wants.
inline uint64_t mix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Memory for large arrays that are reached at random (hash indices): blocks
// of 2 MB and more are asked to be backed by huge pages, so that a lookup
// does not also miss the address translation cache.
template <class T>
struct huge_page_allocator {
  using value_type = T;
  huge_page_allocator() = default;
  template <class U>
  huge_page_allocator(const huge_page_allocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const huge_page_allocator<U>&) const {
    return true;
  }
};

// The first slot of tag among size slots.
inline size_t slot_of(uint32_t tag, size_t size) { return static_cast<size_t>((uint64_t{tag} * size) >> 32); }

// Starts loading slots[slot_of(tag, size)]. Kept out of line: g++ drops a
// prefetch written inline in the class (seen with g++ 12).
void prefetch_slot(const uint64_t* slots, size_t size, uint32_t tag);
void prefetch_slot(const uint32_t* slots, size_t size, uint32_t tag);

// Threads: one writer; lookups from many threads while nothing writes.
template <unsigned Num, unsigned Den, size_t First = 1024>
class tagged_index {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  // The entry of hash for which same(entry) holds, or npos.
  template <class Same>
  [[nodiscard]] uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return npos;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t size = slots_.size();
    for (size_t i = slot_of(tag, size);; i = next(i, size)) {
      const uint64_t s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<uint32_t>(s >> 32) == tag && same(static_cast<uint32_t>(s) - 1))
        return static_cast<uint32_t>(s) - 1;
    }
  }

  // The same, except that a key not found is added: add() makes its entry
  // and returns its number. *added tells which.
  template <class Same, class Add>
  [[nodiscard]] uint32_t find_or_add(uint64_t hash, Same&& same, Add&& add, bool* added) {
    if ((entries_ + 1) * Den > uint64_t{slots_.size()} * Num) resize(slots_.empty() ? first_ : slots_.size() * 2);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t size = slots_.size();
    for (size_t i = slot_of(tag, size);; i = next(i, size)) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        const uint32_t e = add();
        slots_[i] = uint64_t{tag} << 32 | (uint64_t{e} + 1);
        ++entries_;
        *added = true;
        return e;
      }
      if (static_cast<uint32_t>(s >> 32) == tag && same(static_cast<uint32_t>(s) - 1)) {
        *added = false;
        return static_cast<uint32_t>(s) - 1;
      }
    }
  }

  // Starts loading the first slot of hash; no effect on the contents.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) prefetch_slot(slots_.data(), slots_.size(), static_cast<uint32_t>(hash >> 32));
  }

  // Cuts the slots to what the entries need at a load of FitNum/FitDen, for a
  // table that is done growing (an addition past Num/Den grows it again).
  template <unsigned FitNum = 4, unsigned FitDen = 5>
  void fit() {
    static_assert(FitNum < FitDen);
    const size_t size = static_cast<size_t>((entries_ * FitDen + FitNum - 1) / FitNum) + 1;
    if (size < slots_.size()) resize(size);
  }

  // Forgets every key and gives the memory back.
  void clear() {
    decltype(slots_)().swap(slots_);
    entries_ = 0;
  }

  // Has the index, whenever it is empty, begin at `size` slots rather than
  // First: indices filled alike and at once then grow at different times.
  void start_at(size_t size) { first_ = std::max<size_t>(size, 1); }

  size_t bytes_held() const { return slots_.capacity() * sizeof(uint64_t); }

  // Gives every entry e the number to(e), to being one-to-one; each key
  // keeps its slot.
  template <class To>
  void renumber(To&& to) {
    for (uint64_t& s : slots_)
      if (s != 0) s = (s >> 32) << 32 | (uint64_t{to(static_cast<uint32_t>(s) - 1)} + 1);
  }

 private:
  static size_t next(size_t i, size_t size) { return i + 1 == size ? 0 : i + 1; }

  void resize(size_t size) {
    decltype(slots_) other(size, 0);
    for (const uint64_t s : slots_) {
      if (s == 0) continue;
      size_t i = slot_of(static_cast<uint32_t>(s >> 32), size);
      while (other[i] != 0) i = next(i, size);
      other[i] = s;
    }
    slots_.swap(other);
  }

  std::vector<uint64_t, huge_page_allocator<uint64_t>> slots_;
  uint64_t entries_ = 0;
  size_t first_ = First;  // the slots of the first growth
};

// The same in 4 bytes a slot, for tables that can give an entry's hash
// again: a slot holds the entry number + 1 in its low `bits` bits (0 marks an
// empty slot) and, above them, the top bits of the hash's lower half, so a
// probe looks at an entry only when those agree. The slot a probe starts at
// comes from the upper half as in tagged_index. The slots keep no position, so
// growing (by half, past a load of Num/Den) and widening the entry numbers
// (once the entries outgrow `bits`; the tags narrow) hash every entry again
// through hash_of(entry). Threads: one writer; lookups from many threads
// while nothing writes.
template <unsigned Num, unsigned Den, size_t First = 1024>
class narrow_index {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  // The entry of hash for which same(entry) holds, or npos.
  template <class Same>
  [[nodiscard]] uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return npos;
    const uint32_t tag = tag_of(hash);
    const size_t size = slots_.size();
    for (size_t i = slot_of(static_cast<uint32_t>(hash >> 32), size);; i = next(i, size)) {
      const uint32_t s = slots_[i];
      if (s == 0) return npos;
      if ((s & ~mask()) == tag && same((s & mask()) - 1)) return (s & mask()) - 1;
    }
  }

  // The same, except that a key not found is added: add() makes its entry
  // and returns its number (the number of entries before it). *added tells
  // which. hash_of(e) gives entry e's hash when the index grows.
  template <class Same, class Add, class HashOf>
  [[nodiscard]] uint32_t find_or_add(uint64_t hash, Same&& same, Add&& add, HashOf&& hash_of, bool* added) {
    const bool full = (entries_ + 1) * Den > uint64_t{slots_.size()} * Num;
    if (full) {
      rebuild(slots_.empty() ? First : slots_.size() + slots_.size() / 2, hash_of);
    } else if (bits_ < 32 && entries_ + 1 >= mask()) {
      rebuild(slots_.size(), hash_of);
    }
    const uint32_t tag = tag_of(hash);
    const size_t size = slots_.size();
    for (size_t i = slot_of(static_cast<uint32_t>(hash >> 32), size);; i = next(i, size)) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        const uint32_t e = add();
        slots_[i] = tag | (e + 1);
        ++entries_;
        *added = true;
        return e;
      }
      if ((s & ~mask()) == tag && same((s & mask()) - 1)) {
        *added = false;
        return (s & mask()) - 1;
      }
    }
  }

  // Starts loading the first slot of hash; no effect on the contents.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) prefetch_slot(slots_.data(), slots_.size(), static_cast<uint32_t>(hash >> 32));
  }

  // Forgets every key and gives the memory back.
  void clear() {
    decltype(slots_)().swap(slots_);
    entries_ = 0;
    bits_ = first_bits;
  }

  size_t bytes_held() const { return slots_.capacity() * sizeof(uint32_t); }

  // Gives every entry e the number to(e), to being one-to-one; each key
  // keeps its slot.
  template <class To>
  void renumber(To&& to) {
    for (uint32_t& s : slots_)
      if (s != 0) s = (s & ~mask()) | (to((s & mask()) - 1) + 1);
  }

 private:
  static constexpr unsigned first_bits = 16;

  static size_t next(size_t i, size_t size) { return i + 1 == size ? 0 : i + 1; }
  uint32_t mask() const { return bits_ >= 32 ? UINT32_MAX : (uint32_t{1} << bits_) - 1; }
  uint32_t tag_of(uint64_t hash) const { return static_cast<uint32_t>(hash) & ~mask(); }

  // Slots anew for entries 0..entries_-1, widening the entry numbers when
  // one more would not fit.
  template <class HashOf>
  void rebuild(size_t size, HashOf& hash_of) {
    while (bits_ < 32 && entries_ + 1 >= mask()) bits_ = std::min(32u, bits_ + 4);
    decltype(slots_)().swap(slots_);
    slots_.assign(size, 0);
    for (uint32_t e = 0; e < entries_; ++e) {
      const uint64_t hash = hash_of(e);
      size_t i = slot_of(static_cast<uint32_t>(hash >> 32), size);
      while (slots_[i] != 0) i = next(i, size);
      slots_[i] = tag_of(hash) | (e + 1);
    }
  }

  std::vector<uint32_t, huge_page_allocator<uint32_t>> slots_;
  uint64_t entries_ = 0;
  unsigned bits_ = first_bits;
};

}  // namespace corvex
