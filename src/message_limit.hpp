#pragma once
// A cap on one kind of repeated diagnostic: a region wider than one base, or a
// file of malformed lines, can bring the same message millions of times.
#include <cstdint>

namespace corvex {

// Lets the messages of one kind through to standard error at most `most`
// times and counts the rest; when it goes (at the end of the stage that owns
// it) it writes one line saying how many were held back, if any. kind names
// the message in that line and must outlive the limiter.
// Threads: one thread (the stages write their messages in order there).
class message_limit {
 public:
  static constexpr uint64_t default_most = 100;

  explicit message_limit(const char* kind, uint64_t most = default_most) : kind_(kind), most_(most) {}
  ~message_limit();
  message_limit(const message_limit&) = delete;
  message_limit& operator=(const message_limit&) = delete;

  // Writes the formatted message (the caller supplies the '\n') while fewer
  // than `most` have been written; otherwise only counts it.
  void warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // False once the next message would be held back: lets a caller skip the
  // work of preparing it.
  bool open() const { return seen_ < most_; }
  // Messages held back so far.
  uint64_t held_back() const { return seen_ > most_ ? seen_ - most_ : 0; }

 private:
  const char* kind_;
  uint64_t most_;
  uint64_t seen_ = 0;
};

// Writes the message through limit when one is given, else directly.
void warn_through(message_limit* limit, const char* text);

}  // namespace corvex
