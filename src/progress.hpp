#pragma once
// The terminal progress line of a long scan: one line on standard error that
// overwrites itself a few times a second and is cleared at the end. Silent
// when standard error is not a terminal.
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace corvex {

// Threads: one thread.
class progress_line {
 public:
  // Shows the line on out when it is a terminal (or when forced).
  explicit progress_line(FILE* out, bool force = false);
  ~progress_line();
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  bool enabled() const { return out_ != nullptr; }

  // Cheap enough to ask at every step; true every few hundred steps when the
  // line is shown.
  bool due() { return out_ && ++calls_ % 256 == 0; }
  // Redraws the line when the last drawing is a quarter of a second old.
  // pos is 0-based.
  void draw(const char* chr, int64_t pos, uint64_t reads);
  // The same for the pair stage: done of total pair updates, their share and rate.
  void draw_pair_updates(uint64_t done, uint64_t total);

  // Removes the line.
  void clear();

 private:
  // True, with the seconds since the start, when the line may be redrawn.
  bool redraw_due(double* elapsed);

  FILE* out_ = nullptr;
  uint32_t calls_ = 0;
  timespec start_{}, last_{};
  bool drawn_ = false;
};

}  // namespace corvex
