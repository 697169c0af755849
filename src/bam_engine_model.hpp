#pragma once
// The model of htslib's pile-up engine that the streaming scan reads by: the
// depth limit of one file and where the CIGAR resolver stands in one read,
// with the engine's own entry semantics.
#include <htslib/sam.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvex {

// The engine's depth limit of one file (bam_plp_push): a read is dropped when
// the engine stands at its start and more than max_depth reads (plus the
// engine's one spare node) are held there. The engine stands at the start of
// the last read it was given; reads leave the count once the engine has moved
// past their end. The ends near where the engine stands are counted on a
// wheel of positions, which a step of the engine clears as it passes them;
// those farther on wait in a heap.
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
  size_t held() const { return on_wheel_ + far_.size(); }

 private:
  // Positions the wheel spans from where the engine stands.
  static constexpr int64_t wheel_span = int64_t{1} << 14;
  // Lets go of the reads that end before pos, the engine moving there.
  void step_to(int64_t pos);
  void clear();

  int32_t max_depth_;
  int32_t tid_ = 0;  // where the engine stands; it starts at (0, 0)
  int64_t pos_ = 0;
  std::vector<uint32_t>
      wheel_;            // the counted reads ending at p in slot p % wheel_span, for p in [pos_, pos_ + wheel_span)
  size_t on_wheel_ = 0;  // their number
  std::vector<int64_t> far_;  // min-heap of the counted reads' ends farther on when they came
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
