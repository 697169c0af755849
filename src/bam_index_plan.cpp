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
  size_t n = 0;
  for (const auto& s : spans) n += !s.empty();
  if (n == 0) return {};
  auto* list = static_cast<hts_reglist_t*>(std::calloc(n, sizeof(hts_reglist_t)));
  if (!list) throw std::bad_alloc();
  size_t r = 0;
  for (size_t tid = 0; tid < spans.size(); ++tid) {
    if (spans[tid].empty()) continue;
    hts_reglist_t& reg = list[r++];
    reg.reg = sam_hdr_tid2name(hdr, static_cast<int>(tid));
    reg.tid = static_cast<int>(tid);
    reg.count = static_cast<uint32_t>(spans[tid].size());
    reg.intervals = static_cast<hts_pair_pos_t*>(std::malloc(reg.count * sizeof(hts_pair_pos_t)));
    if (!reg.intervals) {
      hts_reglist_free(list, static_cast<int>(n));
      throw std::bad_alloc();
    }
    for (uint32_t i = 0; i < reg.count; ++i) reg.intervals[i] = {spans[tid][i].first, spans[tid][i].second};
    reg.min_beg = spans[tid].front().first;
    reg.max_end = spans[tid].back().second;
  }
  {
    const quiet_htslib quiet;
    j.itr.reset(sam_itr_regions(j.idx.get(), hdr, list, static_cast<unsigned>(n)));  // owns list from here
  }
  if (!j.itr) return {};
  // What the index says the spans' records take, against the whole file:
  // the union of its chunks (those of different bins overlap), each with the
  // compressed block it ends in.
  const bool cram = j.itr->is_cram;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  for (int i = 0; i < j.itr->n_off; ++i) {
    const uint64_t u = j.itr->off[i].u, v = std::max(j.itr->off[i].u, j.itr->off[i].v);
    chunks.emplace_back(std::min(size, cram ? u : u >> 16), std::min(size, (cram ? v : v >> 16) + (cram ? 0 : 65536)));
  }
  std::sort(chunks.begin(), chunks.end());
  uint64_t bytes = 0, covered_to = 0;
  for (const auto& [u, v] : chunks) {
    const uint64_t from = std::max(u, covered_to);
    if (v > from) bytes += v - from;
    covered_to = std::max(covered_to, v);
  }
  if (bytes * 2 >= size) return {};
  return j;
}
}  // namespace corvex
