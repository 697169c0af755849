#include "error.hpp"

#include <cstdio>

#include "progress.hpp"

namespace corvex {

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void fail(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw fatal_error{status, std::move(s)};
}

void fail_errno(int status, int err_no, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw fatal_error{status, std::move(s), err_no};
}

void fail_table_full(const char* what) {
  fail(1, "corvex: more than 4294967294 %s; the run is too large for one table\n", what);
}

namespace {
progress_line* shown_progress = nullptr;  // process-wide, as standard error is
}  // namespace

void set_shown_progress_line(progress_line* line) { shown_progress = line; }

void vwarn(const char* fmt, va_list ap) {
  if (shown_progress) shown_progress->clear();
  std::vfprintf(stderr, fmt, ap);
}

void warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

}  // namespace corvex
