/*
 * Allocates the slot arrays of both indices, asking for huge pages from 2 MB up, and prefetches
 * the slot where a probe starts.
 */
#include "tagged_index.hpp"

#include <sys/mman.h>

#include <new>

namespace corvex {

template <class T>
T* huge_page_allocator<T>::allocate(size_t n) {
  constexpr size_t huge = size_t{2} << 20;
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(T);
  // aligned_alloc wants a multiple of the alignment, so 3 MB takes 4 MB; free() in deallocate()
  // accepts either kind of block.
  void* p = bytes >= huge ? std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge) : std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  // Only advice: the result is ignored, since the block works on ordinary pages too.
  if (bytes >= huge) madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<T*>(p);
}
// allocate() is defined only here, so a new slot type needs its own line or it won't link.
template struct huge_page_allocator<uint64_t>;
template struct huge_page_allocator<uint32_t>;

void prefetch_slot(const uint64_t* slots, size_t size, uint32_t tag) { __builtin_prefetch(slots + slot_of(tag, size)); }
void prefetch_slot(const uint32_t* slots, size_t size, uint32_t tag) { __builtin_prefetch(slots + slot_of(tag, size)); }

}  // namespace corvex
