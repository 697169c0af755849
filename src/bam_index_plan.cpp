#include "bam_index_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "error.hpp"
#include "hts.hpp"

namespace corvex {

namespace {

// A multi-region iterator over every stride-th span of each sequence (the
// first among them), or null when htslib cannot make one.
hts_itr_ptr spans_iterator(const hts_idx_t* idx, sam_hdr_t* hdr, const std::vector<spans_t>& spans, size_t stride) {
  size_t n = 0;
  for (const auto& s : spans) n += !s.empty();
  auto* list = static_cast<hts_reglist_t*>(std::calloc(n, sizeof(hts_reglist_t)));
  if (!list) throw std::bad_alloc();
  size_t r = 0;
  for (size_t tid = 0; tid < spans.size(); ++tid) {
    if (spans[tid].empty()) continue;
    hts_reglist_t& reg = list[r++];
    reg.reg = sam_hdr_tid2name(hdr, static_cast<int>(tid));
    reg.tid = static_cast<int>(tid);
    reg.count = static_cast<uint32_t>((spans[tid].size() + stride - 1) / stride);
    reg.intervals = static_cast<hts_pair_pos_t*>(std::malloc(reg.count * sizeof(hts_pair_pos_t)));
    if (!reg.intervals) {
      hts_reglist_free(list, static_cast<int>(n));
      throw std::bad_alloc();
    }
    for (uint32_t i = 0; i < reg.count; ++i) {
      const auto& span = spans[tid][i * stride];
      reg.intervals[i] = {span.first, span.second};
    }
    reg.min_beg = reg.intervals[0].beg;
    reg.max_end = reg.intervals[reg.count - 1].end;
  }
  const quiet_htslib quiet;
  return hts_itr_ptr(sam_itr_regions(const_cast<hts_idx_t*>(idx), hdr, list, static_cast<unsigned>(n)));  // owns list
}

// What the index says the records of itr take, in bytes of a file of size
// bytes: the union of its chunks (those of different bins overlap), each
// with the compressed block it ends in. More chunks never give fewer bytes.
uint64_t chunk_bytes(const hts_itr_t* itr, uint64_t size) {
  const bool cram = itr->is_cram;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  for (int i = 0; i < itr->n_off; ++i) {
    const uint64_t u = itr->off[i].u, v = std::max(itr->off[i].u, itr->off[i].v);
    chunks.emplace_back(std::min(size, cram ? u : u >> 16), std::min(size, (cram ? v : v >> 16) + (cram ? 0 : 65536)));
  }
  std::sort(chunks.begin(), chunks.end());
  uint64_t bytes = 0, covered_to = 0;
  for (const auto& [u, v] : chunks) {
    const uint64_t from = std::max(u, covered_to);
    if (v > from) bytes += v - from;
    covered_to = std::max(covered_to, v);
  }
  return bytes;
}

}  // namespace

index_jump plan_jump(const std::string& name, const std::string& idx_name, htsFile* fp, sam_hdr_t* hdr,
                     const std::vector<spans_t>& spans) {
  index_jump j;
  if (idx_name.empty()) return j;
  errno = 0;
  {
    const quiet_htslib quiet;  // an index that cannot be used is simply not used
    j.idx.reset(sam_index_load2(fp, name.c_str(), idx_name.c_str()));
  }
  if (!j.idx) throw_if_out_of_memory(errno);
  if (!j.idx) return j;
  size_t n = 0, intervals = 0;
  for (const auto& s : spans) n += !s.empty(), intervals += s.size();
  if (n == 0) return {};
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Every eighth span asks the index an eighth as much: its chunks are a
  // part of all the spans' chunks, so when they take half of the file
  // already, so do all, and the file is read whole.
  constexpr size_t sample_stride = 8;
  if (intervals >= 64 * sample_stride)
    if (const hts_itr_ptr sample = spans_iterator(j.idx.get(), hdr, spans, sample_stride))
      if (chunk_bytes(sample.get(), size) * 2 >= size) return {};
  j.itr = spans_iterator(j.idx.get(), hdr, spans, 1);
  if (!j.itr) return {};
  if (chunk_bytes(j.itr.get(), size) * 2 >= size) return {};
  return j;
}
}  // namespace corvex
