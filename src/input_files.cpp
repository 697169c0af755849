#include "input_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

struct file_id {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_id&) const = default;
};

std::optional<file_id> id_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id{st.st_dev, st.st_ino};
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct dir_closer {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

}  // namespace

std::vector<std::string> jsam_files(const std::string& list) {
  std::vector<std::string> files;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!is_folder(item)) {
      files.push_back(item);
    } else if (std::unique_ptr<DIR, dir_closer> dir(opendir(item.c_str())); dir) {
      while (const dirent* e = readdir(dir.get()))
        if (std::string entry = item + "/" + e->d_name; !is_folder(entry)) files.push_back(std::move(entry));
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return files;
}

std::vector<std::string> run_input_files(const run_settings& s, const std::vector<std::string>& alignments) {
  std::vector<std::string> in;
  if (s.positions && *s.positions != "-") in.push_back(*s.positions);
  if (s.fasta_ref)
    for (const char* suffix : {"", ".fai", ".gzi"}) in.push_back(*s.fasta_ref + suffix);
  if (s.bam_list) in.push_back(*s.bam_list);
  for (const std::string& f : alignments) {
    for (const char* suffix : {"", ".bai", ".csi", ".crai"}) in.push_back(f + suffix);
    if (const size_t dot = f.rfind('.'); dot != std::string::npos && f.find('/', dot) == std::string::npos)
      for (const char* ext : {".bai", ".csi", ".crai"}) in.push_back(f.substr(0, dot) + ext);
  }
  if (s.jsam)
    for (std::string& f : jsam_files(*s.jsam)) in.push_back(std::move(f));
  return in;
}

void refuse_output_over_input(const std::string& output, const std::vector<std::string>& inputs, const char* program) {
  struct stat st;
  // A new file cannot be an input, and a device or FIFO is not overwritten.
  if (stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::optional<file_id> out = file_id{st.st_dev, st.st_ino};
  for (const std::string& in : inputs) {
    if (is_folder(in)) continue;
    if (id_of(in) == out)
      fail(1, "%s: the output %s is the input %s; refusing to write over it\n", program, output.c_str(), in.c_str());
  }
}

void refuse_repeated_inputs(const std::vector<std::string>& alignments) {
  for (size_t i = 0; i < alignments.size(); ++i) {
    const std::optional<file_id> a = id_of(alignments[i]);
    if (!a) continue;
    for (size_t j = i + 1; j < alignments.size(); ++j)
      if (id_of(alignments[j]) == a)
        fail(1, "corvex: %s and %s are the same file; its reads would be counted twice\n", alignments[i].c_str(),
             alignments[j].c_str());
  }
}

}  // namespace corvex
