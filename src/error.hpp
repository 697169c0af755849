#pragma once
// Fatal errors: every stage that must end the run throws one; main prints the
// message as it stands and returns the status. Nothing else ends the process.
#include <cstdarg>
#include <string>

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

// Writes a formatted line to standard error (the caller supplies the '\n').
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvex
