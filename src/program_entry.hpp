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

// The allocator as the programs want it, set before any thread starts:
// blocks of 128 KiB and more are mapped on their own and go back to the
// system when freed (left to itself, glibc raises that bound after each such
// free, and tables that grow by doubling, and batches that come and go, then
// leave the heap holding about twice what is live); and at most four arenas
// (each thread would otherwise keep one, with its own free memory).
inline void settle_allocator() {
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_ARENA_MAX, 4);
}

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
