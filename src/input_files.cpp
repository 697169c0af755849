/*
 * Collects the names of the files a run will read and compares files by identity to protect them.
 * gather_run_inputs copies names from the settings, derives index names and lists the jsam
 * folders; the member functions flatten that record without reading the folders again. The two
 * refusing functions take plain lists of names and call stat when they run, so different spellings
 * of one file, or links to it, are recognised.
 */
#include "input_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>

#include "error.hpp"
#include "jsam_decode.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// Both parts are needed: an inode number is unique only within its device.
struct file_id {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_id&) const = default;
};

// stat follows symbolic links, so a link has the identity of its target.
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

std::vector<std::string> index_candidates(const std::string& name) {
  std::vector<std::string> names;
  for (const char* ext : {".bai", ".csi", ".crai"}) names.push_back(name + ext);
  // The search for '/' rejects a dot that belongs to a folder: "run.1/reads" gets only the three
  // names above, while "run.1/a.bam" also gets "run.1/a.bai", "run.1/a.csi" and "run.1/a.crai".
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && name.find('/', dot) == std::string::npos)
    for (const char* ext : {".bai", ".csi", ".crai"}) names.push_back(name.substr(0, dot) + ext);
  return names;
}

std::vector<jsam_item> jsam_items(const std::string& list) {
  std::vector<jsam_item> items;
  std::vector<std::string_view> names;
  CX_split_string(list, ",", names);
  for (const std::string_view name : names) {
    jsam_item& item = items.emplace_back();
    item.name = name;
    item.folder = is_folder(item.name);
    if (!item.folder) continue;
    const std::unique_ptr<DIR, dir_closer> dir(opendir(item.name.c_str()));
    // A folder that cannot be opened stays in the list without entries, so that CX_jsam_read can
    // report it and count it as unreadable.
    item.listed = dir != nullptr;
    if (!dir) continue;
    while (const dirent* e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      jsam_entry& entry = item.entries.emplace_back();
      entry.path = item.name + "/" + e->d_name;
      // Opening a FIFO would wait for a writer that never comes; a device or
      // a socket holds no alignments either. A name that does not stat is
      // tried, and fails to open.
      struct stat st;
      if (stat(entry.path.c_str(), &st) == 0) {
        entry.folder = S_ISDIR(st.st_mode);
        entry.skipped = !S_ISREG(st.st_mode) && !entry.folder;
      }
    }
  }
  return items;
}

std::vector<std::string> run_inputs::jsam_files() const {
  std::vector<std::string> files;
  for (const jsam_item& item : jsam) {
    if (!item.folder) files.push_back(item.name);
    // Plain files and folders that could not be listed have no entries, so neither needs a test
    // here.
    for (const jsam_entry& e : item.entries)
      if (!e.skipped && !e.folder) files.push_back(e.path);
  }
  return files;
}

std::vector<std::string> run_inputs::jsam_names() const {
  std::vector<std::string> names;
  for (const jsam_item& item : jsam) names.push_back(item.name);
  return names;
}

std::vector<std::string> run_inputs::files() const {
  std::vector<std::string> in;
  if (candidates) in.push_back(*candidates);
  if (reference)
    for (const char* suffix : {"", ".fai", ".gzi"}) in.push_back(*reference + suffix);
  if (bam_list) in.push_back(*bam_list);
  for (const alignment_input& a : alignments) {
    in.push_back(a.path);
    in.insert(in.end(), a.indexes.begin(), a.indexes.end());
  }
  // The list returned by jsam_files is a temporary that lives until the loop ends, so its strings
  // can be moved out.
  for (std::string& f : jsam_files()) in.push_back(std::move(f));
  return in;
}

run_inputs gather_run_inputs(const run_settings& s, const std::vector<std::string>& alignments) {
  run_inputs in;
  // Standard input has no path to compare, so it is left out.
  if (s.positions && *s.positions != "-") in.candidates = s.positions;
  in.reference = s.fasta_ref;
  in.bam_list = s.bam_list;
  for (const std::string& f : alignments) in.alignments.push_back({f, index_candidates(f)});
  if (s.jsam) in.jsam = jsam_items(*s.jsam);
  return in;
}

void refuse_output_over_input(const std::string& output, const std::vector<std::string>& inputs, const char* program) {
  struct stat st;
  // A new file cannot be an input, and a device or FIFO is not overwritten.
  if (stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Held as an optional to compare directly with id_of: an input that cannot be examined gives no
  // value, which never equals this one.
  const std::optional<file_id> out = file_id{st.st_dev, st.st_ino};
  for (const std::string& in : inputs) {
    if (is_folder(in)) continue;
    if (id_of(in) == out)
      fail(1, "%s: the output %s is the input %s; refusing to write over it\n", program, output.c_str(), in.c_str());
  }
}

// Compares each pair once: three files give 1-2, 1-3 and 2-3. A name given twice is refused as
// well.
void refuse_repeated_inputs(const std::vector<std::string>& alignments) {
  for (size_t i = 0; i < alignments.size(); ++i) {
    const std::optional<file_id> a = id_of(alignments[i]);
    // Without this, two missing files would both have no identity and so pass for the same file.
    if (!a) continue;
    for (size_t j = i + 1; j < alignments.size(); ++j)
      if (id_of(alignments[j]) == a)
        fail(1, "corvex: %s and %s are the same file; its reads would be counted twice\n", alignments[i].c_str(),
             alignments[j].c_str());
  }
}

}  // namespace corvex
