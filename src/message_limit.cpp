#include "message_limit.hpp"

#include <cstdarg>
#include <cstdio>

namespace corvex {

message_limit::~message_limit() {
  if (const uint64_t n = held_back(); n > 0)
    std::fprintf(stderr, "%llu more messages like \"%s\" were not shown\n", static_cast<unsigned long long>(n), kind_);
}

void message_limit::warn(const char* fmt, ...) {
  if (seen_++ >= most_) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void warn_through(message_limit* limit, const char* text) {
  if (limit)
    limit->warn("%s", text);
  else
    std::fputs(text, stderr);
}

}  // namespace corvex
