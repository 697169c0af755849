/*
 * Builds, cleans and delivers the program's messages, and raises the errors that end a run. The
 * fail functions format a text and throw it inside a fatal_error without printing it, while warn
 * sends its text through vwarn to write_message. There the text passes through visible_text and
 * goes to standard error, after the progress line, if one is registered, has been cleared. That
 * registration is a plain pointer shared by the whole process and not owned here, so it must be
 * reset before the line it points to goes away.
 */
#include "error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "progress.hpp"

namespace corvex {

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf call only measures and uses up its argument list, so it gets a copy and ap
  // is left for the second call.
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

void fail_out_of_memory(const char* stage) { fail(255, "corvex: out of memory while %s\n", stage); }

// Starting a thread can report EAGAIN when resources run short, so only then is that code treated
// like ENOMEM. Other codes return to the caller.
void throw_if_out_of_memory(int err_no, bool starting_threads) {
  if (err_no == ENOMEM || (starting_threads && err_no == EAGAIN)) throw std::bad_alloc();
}

void fail_table_full(const char* what) {
  fail(1, "corvex: more than 4294967294 %s; the run is too large for one table\n", what);
}

// Returns the length of the valid sequence at i, 1 to 4, or 0 when it is malformed or cut off. The
// narrowed second-byte bounds reject overlong forms: E0 80 fails because E0 needs at least A0
// next.
size_t utf8_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

namespace {

progress_line* shown_progress = nullptr;  // process-wide, as standard error is

// Characters that print nothing yet change how the text around them reads:
// zero-width and direction marks, the byte-order mark.
bool is_invisible(uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Expects a sequence that utf8_length accepted. E2 80 8B gives 0x2000 | 0 | 0x0B = 0x200B, which
// is_invisible then catches.
uint32_t code_point(std::string_view s, size_t i, size_t n) {
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  if (n == 3) return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
}

}  // namespace

std::string visible_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A malformed byte gives 0 here; it is escaped alone and the scan resumes at the next byte, so
    // the loop always advances.
    size_t n = c < 0x80 ? 1 : utf8_length(s, i);
    bool shown = n > 0;
    if (n == 1) shown = (c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t';
    if (n > 1) {
      const uint32_t cp = code_point(s, i, n);
      shown = cp >= 0xA0 && !is_invisible(cp);  // U+0080 to U+009F are control codes too
    }
    if (shown) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    // Escaped byte by byte, as the candidate list reader shows a line.
    for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) out += format("\\x%02x", static_cast<unsigned char>(s[i + k]));
    i += std::max<size_t>(n, 1);
  }
  return out;
}

void write_message(const std::string& text) {
  if (shown_progress) shown_progress->clear();
  // Escaping comes after formatting, so it also covers inserted file names; fputs leaves any
  // percent sign in them alone.
  std::fputs(visible_text(text).c_str(), stderr);
}

void set_shown_progress_line(progress_line* line) { shown_progress = line; }

void vwarn(const char* fmt, va_list ap) { write_message(vformat(fmt, ap)); }

void warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

}  // namespace corvex
