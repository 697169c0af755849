/*
 * Prints messages up to the limiter's cap and leaves the rest to one closing line from the
 * destructor.
 */
#include "message_limit.hpp"

#include <cstdarg>
#include <cstdio>

#include "error.hpp"

namespace corvex {

message_limit::~message_limit() {
  if (const uint64_t n = held_back(); n > 0)
    corvex::warn("%llu more messages like \"%s\" were not shown\n", static_cast<unsigned long long>(n), kind_);
}

void message_limit::warn(const char* fmt, ...) {
  // seen_ also rises for messages held back, since held_back() is worked out from it.
  if (seen_++ >= most_) return;
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void warn_through(message_limit* limit, const char* text) {
  if (limit)
    limit->warn("%s", text);
  else
    corvex::warn("%s", text);
}

}  // namespace corvex
