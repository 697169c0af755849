/*
 * Collects the names in a list file, failing at the first one that stat() cannot find.
 */
#include "bam_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "error.hpp"

namespace corvex {

namespace {

struct file_closer {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

std::vector<std::string> read_file_list(const std::string& path) {
  std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "r"));
  if (!f) fail(1, "%s: %s\n", path.c_str(), std::strerror(errno));
  std::vector<std::string> names;
  char buf[1024];
  std::string line;  // a name may be longer than the buffer
  while (std::fgets(buf, sizeof buf, f.get())) {
    line += buf;
    // fgets() gives at most 1023 characters, so a name of 1500 comes as 1023 and then 477 with its
    // newline; the pieces gather in line until then.
    if (!line.empty() && line.back() != '\n' && !std::feof(f.get())) continue;
    size_t len = line.size();
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) --len;
    std::string name(line, 0, len);
    line.clear();
    if (len == 0) continue;
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
      // Unprintable bytes suggest that the path is no text list at all, so the name is not echoed.
      if (std::all_of(name.begin(), name.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); }))
        fail(1, "The file list \"%s\" appears broken, could not locate: %s\n", path.c_str(), name.c_str());
      fail(1, "Does the file \"%s\" really contain a list of files and do all exist?\n", path.c_str());
    }
    names.push_back(std::move(name));
  }
  // fgets() returns null on an error as well as at the end; without this test a partly read list
  // would pass as whole.
  if (std::ferror(f.get())) fail(1, "%s: %s\n", path.c_str(), std::strerror(errno));
  if (names.empty()) fail(1, "No files read from %s\n", path.c_str());
  return names;
}

}  // namespace corvex
