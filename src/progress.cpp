/*
 * Draws a throttled status line for the scan or the pair stage. Both draw methods ask redraw_due,
 * which keeps the time of the last drawing and sets the flag that clear() reads; without an output
 * stream they write nothing.
 */
#include "progress.hpp"

#include <unistd.h>

#include "error.hpp"

namespace corvex {

namespace {
double seconds_between(const timespec& a, const timespec& b) {
  // The nanosecond difference may be negative and the sum still holds: 1.9 s to 2.1 s gives 1 -
  // 0.8 = 0.2.
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}
}  // namespace

progress_line::progress_line(FILE* out, bool force) {
  if (out && (force || isatty(fileno(out)))) out_ = out;
  if (out_) set_shown_progress_line(this);
  clock_gettime(CLOCK_MONOTONIC, &start_);
  // Counts as a drawing, so nothing appears in the first quarter second.
  last_ = start_;
}

progress_line::~progress_line() {
  clear();
  if (out_) set_shown_progress_line(nullptr);
}

bool progress_line::redraw_due(double* elapsed) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (seconds_between(last_, now) < 0.25) return false;
  last_ = now;
  *elapsed = seconds_between(start_, now);
  drawn_ = true;
  return true;
}

void progress_line::draw(const char* chr, int64_t pos, uint64_t reads) {
  double elapsed;
  if (!out_ || !redraw_due(&elapsed)) return;
  const double rate = elapsed > 0 ? static_cast<double>(reads) / elapsed : 0;
  // The line is erased first, so a shorter text leaves no remains; without a newline it needs the
  // flush.
  std::fprintf(out_, "\r\033[K[mpileup] %s:%lld  %llu reads  %.0f reads/s", visible_text(chr).c_str(),
               static_cast<long long>(pos) + 1, static_cast<unsigned long long>(reads), rate);
  std::fflush(out_);
}

void progress_line::draw_pair_updates(uint64_t done, uint64_t total) {
  double elapsed;
  if (!out_ || !redraw_due(&elapsed)) return;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // A total of zero shows as 100%, avoiding a division by zero.
  const double share = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  std::fprintf(out_, "\r\033[K[pairs] %llu of %llu pair updates (%.0f%%)  %.0f updates/s",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), share, rate);
  std::fflush(out_);
}

void progress_line::clear() {
  // Writes only after a drawing, so repeated calls add no output.
  if (out_ && drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace corvex
