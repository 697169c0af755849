#pragma once
// Stage timing for measurements: with CORVEX_TIMING set in the environment,
// a stage_timer writes "[timing] NAME: SECONDS s" (wall clock) to standard
// error when it goes out of scope.
#include <chrono>
#include <cstdlib>
#include <cstdio>

namespace corvex {

class stage_timer {
 public:
  explicit stage_timer(const char* name)
      : name_(std::getenv("CORVEX_TIMING") ? name : nullptr), start_(std::chrono::steady_clock::now()) {}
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
