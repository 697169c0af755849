#include "bam_engine_model.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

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
  if (tid == tid_ && beg == pos_ && static_cast<int64_t>(held()) + 1 > max_depth_) return false;
  // A read of length 0 at the position the engine stands on is passed over.
  if (!(end > pos_ || tid > tid_)) return false;
  if (tid != tid_) {
    clear();
    tid_ = tid;
    pos_ = beg;
  } else if (beg > pos_) {
    step_to(beg);
  }
  // Every end counted lies at or after pos_: the read's own end, past the
  // engine's old position or at its new one.
  if (end - pos_ < wheel_span) {
    if (wheel_.empty()) wheel_.assign(static_cast<size_t>(wheel_span), 0);
    ++wheel_[static_cast<size_t>(end & (wheel_span - 1))];
    ++on_wheel_;
  } else {
    far_.push_back(end);
    std::push_heap(far_.begin(), far_.end(), std::greater<>());
  }
  return true;
}

void depth_limit::step_to(int64_t pos) {
  // The slots of the positions passed, up to a whole turn, or until the
  // wheel holds nothing.
  for (int64_t p = pos_; p < pos && on_wheel_ > 0 && p - pos_ < wheel_span; ++p) {
    uint32_t& n = wheel_[static_cast<size_t>(p & (wheel_span - 1))];
    on_wheel_ -= n;
    n = 0;
  }
  while (!far_.empty() && far_.front() < pos) {
    std::pop_heap(far_.begin(), far_.end(), std::greater<>());
    far_.pop_back();
  }
  pos_ = pos;
}

void depth_limit::clear() {
  if (on_wheel_ > 0) std::fill(wheel_.begin(), wheel_.end(), 0);
  on_wheel_ = 0;
  far_.clear();
}

void depth_limit::restart(int32_t tid, int64_t pos) {
  clear();
  tid_ = tid;
  pos_ = pos;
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

}  // namespace corvex
