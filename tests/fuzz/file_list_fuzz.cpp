// The -b list reader on arbitrary bytes: it returns names or throws a
// fatal_error; it never crashes or reads out of bounds, and every name it
// returns is whole: not empty, without trailing white space, and existing.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "bam_list.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const corvex::fuzz::memory_file list(data, size);
  std::vector<std::string> names;
  try {
    names = corvex::read_file_list(list.path());
  } catch (const corvex::fatal_error&) {
    return 0;
  }
  if (names.empty()) std::abort();
  for (const std::string& name : names) {
    struct stat st;
    if (name.empty() || std::isspace(static_cast<unsigned char>(name.back())) || stat(name.c_str(), &st) != 0)
      std::abort();
  }
  return 0;
}
