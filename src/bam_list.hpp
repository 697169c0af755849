#pragma once
// The -b list of alignment files.
#include <string>
#include <vector>

namespace corvex {

// Reads the -b list: one file name per line, trailing white space removed,
// blank lines skipped, every name checked to exist. Throws fatal_error
// (status 1) on failure.
std::vector<std::string> read_file_list(const std::string& path);

}  // namespace corvex
