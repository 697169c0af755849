#include "stream_scan.hpp"

#include <htslib/hts_log.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "pileup.hpp"

namespace corvex {

namespace {

int cigar_op(uint32_t c) { return static_cast<int>(c & BAM_CIGAR_MASK); }
int cigar_len(uint32_t c) { return static_cast<int>(c >> BAM_CIGAR_SHIFT); }
// M, = and X: a base on the reference.
bool base_op(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
// The operations the resolver stops at: bases, deletions, reference skips.
bool reference_op(int op) { return base_op(op) || op == BAM_CDEL || op == BAM_CREF_SKIP; }

}  // namespace

bool depth_limit::admit(int32_t tid, int64_t beg, int64_t end) {
  if (tid == tid_ && beg == pos_ && static_cast<int64_t>(ends_.size()) + 1 > max_depth_) return false;
  // A read of length 0 at the position the engine stands on is passed over.
  if (!(end > pos_ || tid > tid_)) return false;
  if (tid != tid_) {
    ends_.clear();
    tid_ = tid;
    pos_ = beg;
  } else if (beg > pos_) {
    // The engine steps to beg, letting go of every read that ends before it.
    while (!ends_.empty() && ends_.front() < beg) {
      std::pop_heap(ends_.begin(), ends_.end(), std::greater<>());
      ends_.pop_back();
    }
    pos_ = beg;
  }
  ends_.push_back(end);
  std::push_heap(ends_.begin(), ends_.end(), std::greater<>());
  return true;
}

cigar_cursor::cigar_cursor(const bam1_t* b) : at_(b->core.pos) {
  const uint32_t* cigar = bam_get_cigar(b);
  const uint32_t n = b->core.n_cigar;
  if (n == 1) {
    if (base_op(cigar_op(cigar[0]))) k_ = 0, x_ = b->core.pos, y_ = 0;
    return;
  }
  x_ = b->core.pos;
  uint32_t k = 0;
  for (; k < n; ++k) {
    const int op = cigar_op(cigar[k]);
    if (reference_op(op)) break;
    if (op == BAM_CINS || op == BAM_CSOFT_CLIP) y_ += cigar_len(cigar[k]);
  }
  k_ = static_cast<int32_t>(k);
}

void cigar_cursor::entry(const bam1_t* b, int64_t pos, bam_pileup1_t& p) {
  const uint32_t* cigar = bam_get_cigar(b);
  const int32_t n = static_cast<int32_t>(b->core.n_cigar);
  if (k_ >= 0) {
    // The resolver leaves operation k_ at the first position after at_ that
    // lies past its end, and then moves one operation on.
    while (at_ < pos && k_ + 1 < n) {
      const int l = cigar_len(cigar[k_]);
      const int64_t leave = std::max(at_ + 1, x_ + l);
      if (leave > pos) break;
      int32_t k = k_ + 1;
      int64_t y = y_ + (base_op(cigar_op(cigar[k_])) ? l : 0);
      for (; k < n && !reference_op(cigar_op(cigar[k])); ++k)
        if (cigar_op(cigar[k]) == BAM_CINS || cigar_op(cigar[k]) == BAM_CSOFT_CLIP) y += cigar_len(cigar[k]);
      if (k >= n) break;  // no later operation (the engine never asks for one inside a read)
      k_ = k;
      x_ += l;
      y_ = y;
      at_ = leave;
    }
    at_ = pos;
  }
  // A read whose only operation is not a base has no current operation: the
  // engine then reads the word before the CIGAR, the tail of the query name.
  uint32_t word = 0;
  if (k_ >= 0)
    word = cigar[k_];
  else if (b->core.l_qname >= 4)
    std::memcpy(&word, b->data + b->core.l_qname - 4, sizeof word);
  const int op = cigar_op(word), l = cigar_len(word);
  p.is_del = p.is_refskip = 0;
  p.indel = 0;
  p.qpos = 0;
  if (x_ + l - 1 == pos && k_ + 1 < n) {  // the operation that follows this base
    const int op2 = cigar_op(cigar[k_ + 1]), l2 = cigar_len(cigar[k_ + 1]);
    if (op2 == BAM_CDEL) {
      p.indel = -l2;
    } else if (op2 == BAM_CINS) {
      p.indel = l2;
    } else if (op2 == BAM_CPAD && k_ + 2 < n) {
      int inserted = 0;
      for (int32_t k = k_ + 2; k < n; ++k) {
        const int o = cigar_op(cigar[k]);
        if (o == BAM_CINS)
          inserted += cigar_len(cigar[k]);
        else if (reference_op(o))
          break;
      }
      if (inserted > 0) p.indel = inserted;
    }
  }
  if (base_op(op)) {
    p.qpos = static_cast<int32_t>(y_ + (pos - x_));
  } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
    p.is_del = 1;
    p.qpos = static_cast<int32_t>(y_);
    p.is_refskip = op == BAM_CREF_SKIP;
  }
  p.is_head = pos == b->core.pos;
}

namespace {

struct held_read {
  bam1_ptr b;
  int64_t end;  // raw reference end: pos plus the CIGAR's reference length
  cigar_cursor cursor;
};

// One input file of the streaming scan: the read filter, the depth limit, and
// the reads held on the chromosome being scanned, in the file's order.
class file_stream {
 public:
  file_stream(pileup_input_t& in, const std::vector<pileup_input_t>& all, int32_t max_depth)
      : in_(in), all_(all), limit_(max_depth), next_(new_record()) {}

  // Reads every accepted record that starts at or before (tid, pos) through
  // the depth limit; those held on tid that cover a position join held.
  void read_to(int32_t tid, int64_t pos) {
    while (fill()) {
      const bam1_core_t& c = next_->core;
      if (c.tid > tid || (c.tid == tid && c.pos > pos)) return;
      have_next_ = false;
      const int64_t end = c.pos + bam_cigar2rlen(static_cast<int>(c.n_cigar), bam_get_cigar(next_.get()));
      if (!limit_.admit(c.tid, c.pos, end) || c.tid != tid || end <= c.pos) continue;
      cigar_cursor cursor(next_.get());
      held.push_back(held_read{std::move(next_), end, cursor});
      next_ = new_record();
    }
  }

  // Lets go of the held reads that end at or before pos or lie on another
  // chromosome, keeping the others' order.
  void release(int32_t tid, int64_t pos) {
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].b->core.tid == tid && held[i].end > pos) {
        if (kept != i) held[kept] = std::move(held[i]);
        ++kept;
      } else {
        spare_.push_back(std::move(held[i].b));
      }
    }
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
  }

  // The start of the next accepted record when it lies on tid, else none.
  int64_t next_start(int32_t tid) {
    if (!fill() || next_->core.tid != tid) return std::numeric_limits<int64_t>::max();
    return next_->core.pos;
  }

  // Reads the rest of the file: a read error or an unsorted record there
  // fails the run as it would have on the way.
  void drain() {
    while (fill()) have_next_ = false;
  }

  std::vector<held_read> held;

 private:
  bam1_ptr new_record() {
    if (!spare_.empty()) {
      bam1_ptr b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    bam1_ptr b(bam_init1());
    if (!b) throw std::bad_alloc();
    return b;
  }
  // Whether next_ holds the file's next accepted record.
  bool fill() {
    if (have_next_) return true;
    if (at_end_) return false;
    const int ret = mplp_func(&in_, next_.get());
    if (ret >= 0) return have_next_ = true;
    if (ret < -1) scan_failure(all_);
    at_end_ = true;
    return false;
  }

  pileup_input_t& in_;
  const std::vector<pileup_input_t>& all_;
  depth_limit limit_;
  std::vector<bam1_ptr> spare_;
  bam1_ptr next_;
  bool have_next_ = false, at_end_ = false;
};

// The candidate positions of one chromosome as sorted, disjoint spans.
std::vector<std::pair<int64_t, int64_t>> candidate_spans(const region_index_t& regions, uint32_t chr) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  if (chr >= regions.lists.size()) return spans;
  for (uint64_t iv : regions.lists[chr].intervals) {  // sorted by start
    const int64_t beg = static_cast<uint32_t>(iv >> 32), end = static_cast<uint32_t>(iv);
    if (end <= beg) continue;
    if (!spans.empty() && beg <= spans.back().second)
      spans.back().second = std::max(spans.back().second, end);
    else
      spans.emplace_back(beg, end);
  }
  return spans;
}

// A multi-region index iterator over a file's candidate spans (each record
// once, in file order), when the file has an index at least as new as itself
// and that index says the spans' records take less than half of the file's
// bytes; otherwise none, and the file is read whole.
struct index_jump {
  hts_idx_ptr idx;
  hts_itr_ptr itr;
};

std::string current_index(const std::string& name) {
  struct stat data, idx;
  if (stat(name.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return {};
  const std::string stem = name.substr(0, name.find_last_of('.'));
  for (const std::string& c : {name + ".bai", name + ".csi", name + ".crai", stem + ".bai", stem + ".csi"})
    if (stat(c.c_str(), &idx) == 0 && S_ISREG(idx.st_mode))
      return idx.st_mtim.tv_sec > data.st_mtim.tv_sec ||
                     (idx.st_mtim.tv_sec == data.st_mtim.tv_sec && idx.st_mtim.tv_nsec >= data.st_mtim.tv_nsec)
                 ? c
                 : std::string();
  return {};
}

index_jump plan_jump(const std::string& name, htsFile* fp, sam_hdr_t* hdr,
                     const std::vector<std::vector<std::pair<int64_t, int64_t>>>& spans) {
  index_jump j;
  const std::string idx_name = current_index(name);
  if (idx_name.empty()) return j;
  const htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);  // an index that cannot be used is simply not used
  j.idx.reset(sam_index_load2(fp, name.c_str(), idx_name.c_str()));
  hts_set_log_level(level);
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
  hts_set_log_level(HTS_LOG_OFF);
  j.itr.reset(sam_itr_regions(j.idx.get(), hdr, list, static_cast<unsigned>(n)));  // owns list from here
  hts_set_log_level(level);
  if (!j.itr) return {};
  // What the index says the spans' records take, against the whole file.
  const bool cram = j.itr->is_cram;
  uint64_t bytes = 0;
  for (int i = 0; i < j.itr->n_off; ++i) {
    const uint64_t u = j.itr->off[i].u, v = j.itr->off[i].v;
    bytes += cram ? v - u : (v >> 16) - (u >> 16) + 65536;  // a BGZF block at most for the last one
  }
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || bytes * 2 >= static_cast<uint64_t>(st.st_size)) return {};
  return j;
}

}  // namespace

void stream_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<std::vector<std::pair<int64_t, int64_t>>> spans(sf.chr_of_tid.size());
  for (size_t t = 0; t < spans.size(); ++t)
    if (sf.chr_of_tid[t] != no_id) spans[t] = candidate_spans(conf.regions, sf.chr_of_tid[t]);
  std::vector<index_jump> jumps(n);
  if (conf.index_jumps)
    for (size_t i = 0; i < n; ++i) {
      jumps[i] = plan_jump(*sf.inputs[i].name, sf.fps[i].get(), sf.headers[i].get(), spans);
      sf.inputs[i].itr = jumps[i].itr.get();
    }
  std::vector<file_stream> files;
  files.reserve(n);
  for (pileup_input_t& in : sf.inputs) files.emplace_back(in, sf.inputs, conf.max_depth);
  std::vector<std::vector<bam_pileup1_t>> entries(n);
  std::vector<const bam_pileup1_t*> plp(n);
  std::vector<int> n_plp(n);

  for (size_t t = 0; t < sf.chr_of_tid.size(); ++t) {
    const uint32_t chr = sf.chr_of_tid[t];
    if (chr == no_id) continue;
    const int32_t tid = static_cast<int32_t>(t);
    const auto& tid_spans = spans[t];
    size_t s = 0;
    int64_t pos = tid_spans.empty() ? 0 : tid_spans[0].first;
    while (s < tid_spans.size()) {
      if (pos >= tid_spans[s].second) {
        if (++s < tid_spans.size()) pos = std::max(pos, tid_spans[s].first);
        continue;
      }
      pos = std::max(pos, tid_spans[s].first);
      bool covered = false;
      for (file_stream& f : files) {
        f.read_to(tid, pos);
        f.release(tid, pos);
        covered = covered || !f.held.empty();
      }
      if (!covered) {  // on to the next read's start
        int64_t next = std::numeric_limits<int64_t>::max();
        for (file_stream& f : files) next = std::min(next, f.next_start(tid));
        if (next == std::numeric_limits<int64_t>::max()) break;
        pos = std::max(pos + 1, next);
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        std::vector<held_read>& held = files[i].held;
        entries[i].assign(held.size(), bam_pileup1_t{});
        for (size_t j = 0; j < held.size(); ++j) {
          entries[i][j].b = held[j].b.get();
          held[j].cursor.entry(held[j].b.get(), pos, entries[i][j]);
        }
        n_plp[i] = static_cast<int>(held.size());
        plp[i] = entries[i].data();
      }
      capture.progress(tid, pos);
      capture.capture(tid, pos, n_plp.data(), plp.data());
      ++pos;
    }
  }
  for (file_stream& f : files) f.drain();
  capture.clear_progress();
  if (std::getenv("CORVEX_TIMING")) {
    uint64_t records = 0;
    size_t jumped = 0;
    for (const pileup_input_t& in : sf.inputs) {
      records += in.accepted;
      for (uint64_t k : in.skipped) records += k;
      jumped += in.itr != nullptr;
    }
    std::fprintf(stderr, "[timing] stream: %llu records read, %zu of %zu files through their index\n",
                 static_cast<unsigned long long>(records), jumped, n);
  }
  for (pileup_input_t& in : sf.inputs) in.itr = nullptr;
}

}  // namespace corvex
