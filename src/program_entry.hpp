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
// most four arenas, and blocks of 128 KiB and more mapped on their own.
// Left to itself glibc gives each thread an arena of its own, whose freed
// memory no other thread reuses (every 10th exonic base of the benchmark
// sample at -@ 8: 0.90 GB at the peak, 0.77 GB with four); and once a large
// block is freed it raises the size from which blocks are mapped, so that
// the large buffers that follow come from the heap and leave holes there
// (the benchmark sample's 26k sites at -@ 0: 69 MB at the peak, 36 MB with
// the size fixed). The pair stream's rounds keep their buffers, so a fixed
// size costs them no fresh mappings.
constexpr int mapped_block_bytes = 128 * 1024;
inline void settle_allocator() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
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
