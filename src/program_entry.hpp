#pragma once
// The one entry of corvex's programs: main hands its body to run_program,
// which turns whatever ends the body into one line on standard error and the
// exit status.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <new>

#include "error.hpp"

namespace corvex {

// How a fatal error's message reaches standard error: through write_message
// (control bytes and invisible marks escaped, the progress line cleared), or
// as it stands.
enum class fatal_text { visible, as_is };

// The allocator as the programs want it, set before any thread starts: at
// most four arenas. Left to itself glibc gives each thread an arena of its
// own, whose freed memory no other thread reuses (every 10th exonic base of
// the benchmark sample at -@ 8: 0.90 GB at the peak, 0.77 GB with four).
inline void settle_allocator() { mallopt(M_ARENA_MAX, 4); }

// Returns body() (the allocator settled first), or, when it throws:
//   fatal_error        its message (as `text` says), its status;
//   std::bad_alloc     "NAME: out of memory", 255 (written without allocating);
//   std::exception     "NAME: internal error: WHAT", 1 (a library's own failure,
//                      an .at() out of range, say: one line, not std::terminate).
template <class Body>
int run_program(const char* name, fatal_text text, Body&& body) {
  settle_allocator();
  try {
    return body();
  } catch (const fatal_error& e) {
    if (text == fatal_text::visible)
      write_message(e.message);
    else
      std::fputs(e.message.c_str(), stderr);
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", name);
    return 255;
  } catch (const std::exception& e) {
    warn("%s: internal error: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace corvex
