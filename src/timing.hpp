#pragma once
// Stage timing for measurements: when on (CORVEX_TIMING set in the
// environment, read once into the run's settings), a stage_timer writes
// "[timing] NAME: SECONDS s" (wall clock) to standard error when it goes out
// of scope.
#include <chrono>
#include <cstdio>

namespace corvex {

class stage_timer {
 public:
  stage_timer(const char* name, bool on) : name_(on ? name : nullptr), start_(std::chrono::steady_clock::now()) {}
  stage_timer(const stage_timer&) = delete;
  stage_timer& operator=(const stage_timer&) = delete;
  ~stage_timer() {
    if (!name_) return;
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    std::fprintf(stderr, "[timing] %s: %.3f s\n", name_, d.count());
  }

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace corvex
