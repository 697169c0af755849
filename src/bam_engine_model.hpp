#pragma once
// The model of htslib's pile-up engine that the streaming scan reads by: the
// depth limit of one file and where the CIGAR resolver stands in one read,
// with the engine's own entry semantics.
#include <htslib/sam.h>

#include <cstdint>
#include <vector>

namespace corvex {

// The engine's depth limit of one file (bam_plp_push): a read is dropped when
// the engine stands at its start and more than max_depth reads (plus the
// engine's one spare node) are held there. The engine stands at the start of
// the last read it was given; reads leave the count once the engine has moved
// past their end.
class depth_limit {
 public:
  explicit depth_limit(int32_t max_depth) : max_depth_(max_depth) {}
  // Whether the read at (tid, beg) with raw reference end `end` (beg plus the
  // CIGAR's reference length, 0 allowed) is held; false when the limit drops
  // it, and for a read of length 0 at the engine's own position, which the
  // engine passes over.
  bool admit(int32_t tid, int64_t beg, int64_t end);
  // Starts over at (tid, pos) with nothing held.
  void restart(int32_t tid, int64_t pos);
  // Reads currently counted (without the spare node).
  size_t held() const { return ends_.size(); }

 private:
  int32_t max_depth_;
  int32_t tid_ = 0;  // where the engine stands; it starts at (0, 0)
  int64_t pos_ = 0;
  std::vector<int64_t> ends_;  // min-heap of the counted reads' ends
};

// Where the engine's CIGAR resolver (resolve_cigar2) stands in one read. It
// moves by at most one reference operation per position, so a zero-length
// operation takes up one position of its own; entry() replays that walk to
// any later position without visiting the ones between.
class cigar_cursor {
 public:
  // The resolver's state at the read's first position, b->core.pos.
  explicit cigar_cursor(const bam1_t* b);
  // The engine's entry of the read at pos (not before the last pos asked,
  // inside [b->core.pos, end)): qpos, is_del, is_refskip and indel.
  void entry(const bam1_t* b, int64_t pos, bam_pileup1_t& p);

 private:
  int32_t k_ = -1;  // current operation; -1: the read has no first one (a lone non-M operation)
  int64_t x_ = 0;   // reference position where operation k_ starts
  int64_t y_ = 0;   // query position where operation k_ starts
  int64_t at_ = 0;  // the last position resolved
};

}  // namespace corvex
