// A whole run on a SAM input of arbitrary bytes, with a small reference and
// candidate list: it either writes its table or throws a fatal_error; it
// never crashes, hangs or reads out of bounds.
#include <unistd.h>

#include <string>

#include "cli.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "run_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvex::fuzz::run_inputs f;
  corvex::fuzz::memory_file sam(data, size);
  const std::string ref = f.dir + "/ref.fa", cand = f.dir + "/cand.txt";
  const std::string strand = std::to_string(size % 3), paired = std::to_string((size / 3) % 2);
  const char* argv[] = {"corvex", "-f",           ref.c_str(), "-l",           cand.c_str(), "-o", "/dev/null",
                        "-s",     strand.c_str(), "-p",        paired.c_str(), "-m",         "1",  sam.path().c_str()};
  corvex::run_state rs;
  try {
    corvex::run(static_cast<int>(sizeof argv / sizeof argv[0]), const_cast<char**>(argv), rs);
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
