#include <cstdio>
#include <exception>
#include <new>

#include "cli.hpp"
#include "error.hpp"
#include "run_state.hpp"

int main(int argc, char** argv) {
  try {
    corvex::run_state rs;
    return corvex::run(argc, argv, rs);
  } catch (const corvex::fatal_error& e) {
    corvex::write_message(e.message);
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fputs("corvex: out of memory\n", stderr);
    return 255;
  } catch (const std::exception& e) {
    // A library's own failure (an .at() out of range, say): one line, not std::terminate.
    corvex::warn("corvex: internal error: %s\n", e.what());
    return 1;
  }
}
