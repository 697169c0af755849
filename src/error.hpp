#pragma once
// Fatal errors: every stage that must end the run throws one; main prints the
// message as it stands and returns the status. Nothing else ends the process.
#include <cstdarg>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace corvex {

struct fatal_error {
  int status;           // process exit status
  std::string message;  // written to standard error as it stands (ends in '\n')
  int err_no = 0;       // errno at the failure when a system call failed, else 0
};

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);

// Throws fatal_error{status, formatted message}.
[[noreturn]] void fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Throws fatal_error{status, formatted message, err_no} for a failed system
// call: the message names the failure (the caller puts the reason where its
// text wants it), and err_no lets a caller up the stack add its own line.
[[noreturn]] void fail_errno(int status, int err_no, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Throws fatal_error{255, "corvex: out of memory while STAGE\n"}.
[[noreturn]] void fail_out_of_memory(const char* stage);

// Throws std::bad_alloc when err_no, left by a library call that failed, says
// that memory (or, for a thread, the resources to start one) ran out, so that
// the failure is reported as that and not as what the call was doing. EAGAIN
// counts only where a thread was started.
void throw_if_out_of_memory(int err_no, bool starting_threads = false);

// Runs fn, the stage named in stage ("reading the alignments"): running out
// of memory inside it ends the run through fail_out_of_memory(stage).
template <class Fn>
decltype(auto) in_stage(const char* stage, Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    fail_out_of_memory(stage);
  } catch (const std::system_error& e) {
    // A thread that cannot be started: its stack is memory too.
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
      fail_out_of_memory(stage);
    throw;
  }
}

// Throws fatal_error (status 1) saying that a table of 32-bit indices is full:
// "corvex: more than 4294967294 WHAT; the run is too large for one table".
[[noreturn]] void fail_table_full(const char* what);

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i);

// s as a message may show it: control bytes (but line feed and tab), bytes
// that are not UTF-8, control codes and invisible marks (a byte-order mark,
// say) written as \xNN, so that text from an input cannot act on the terminal
// or hide. Text without them is returned as it is.
std::string visible_text(std::string_view s);

// Writes text to standard error as visible_text shows it, the progress line
// cleared first; every message goes this way.
void write_message(const std::string& text);

// The one way a message reaches standard error (the caller supplies the
// '\n'). While a progress line is shown, it is cleared first, so that no stage
// has to know whether another draws one.
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vwarn(const char* fmt, va_list ap);

class progress_line;
// The progress line that messages clear first, or nullptr; set by the line
// itself while it is shown.
void set_shown_progress_line(progress_line* line);

}  // namespace corvex
