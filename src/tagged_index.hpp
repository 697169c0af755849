#pragma once
// An open-addressing hash index from keys to entry numbers, for tables that
// keep their entries themselves (numbered 0, 1, ... in order of addition).
// A slot holds the upper half of the key's hash beside the entry number + 1
// (0 marks an empty slot), so a probe looks at an entry only when the hashes
// agree, and growing never goes back to the entries. The probe starts at that
// same upper half; the slot count is a power of two (First to begin with),
// doubled whenever an addition would take the load past Num/Den.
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
  bool operator==(const huge_page_allocator<U>&) const { return true; }
};

// Starts loading slots[tag & (size - 1)]. Kept out of line: g++ drops a
// prefetch written inline in the class (seen with g++ 12).
void prefetch_slot(const uint64_t* slots, size_t size, uint32_t tag);

template <unsigned Num, unsigned Den, size_t First = 1024>
class tagged_index {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  // The entry of hash for which same(entry) holds, or npos.
  template <class Same>
  uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return npos;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<uint32_t>(s >> 32) == tag && same(static_cast<uint32_t>(s) - 1)) return static_cast<uint32_t>(s) - 1;
    }
  }

  // The same, except that a key not found is added: add() makes its entry
  // and returns its number. *added tells which.
  template <class Same, class Add>
  uint32_t find_or_add(uint64_t hash, Same&& same, Add&& add, bool* added) {
    if ((entries_ + 1) * Den > uint64_t{slots_.size()} * Num) grow();
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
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

  // Forgets every key and gives the memory back.
  void clear() {
    decltype(slots_)().swap(slots_);
    entries_ = 0;
  }

  size_t bytes_held() const { return slots_.capacity() * sizeof(uint64_t); }

  // Gives every entry e the number to(e), to being one-to-one; each key
  // keeps its slot.
  template <class To>
  void renumber(To&& to) {
    for (uint64_t& s : slots_)
      if (s != 0) s = (s >> 32) << 32 | (uint64_t{to(static_cast<uint32_t>(s) - 1)} + 1);
  }

 private:
  void grow() {
    decltype(slots_) bigger(slots_.empty() ? First : slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (const uint64_t s : slots_) {
      if (s == 0) continue;
      size_t i = static_cast<uint32_t>(s >> 32) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }

  std::vector<uint64_t, huge_page_allocator<uint64_t>> slots_;
  uint64_t entries_ = 0;
};

}  // namespace corvex
