#pragma once
// The files a run reads, gathered once before anything is read or written:
// the jsam reader reads the items listed here, the index finder asks the same
// index_candidates, and the checks before the run ask the same lists: the
// table must never be written over an input, and one alignment or jsam file
// must not be read twice (its reads would be counted twice).
#include <optional>
#include <string>
#include <vector>

namespace corvex {

struct run_settings;

// An entry of a -j folder, as the jsam reader takes it.
struct jsam_entry {
  std::string path;      // the folder as given, "/", the entry's name
  bool skipped = false;  // neither a regular file nor a folder (a FIFO, a device, a socket): never opened
  bool folder = false;   // a folder: opened, and holds no lines
};

// An item of a -j list as given, and what the reader reads for it.
struct jsam_item {
  std::string name;                 // as given
  bool folder = false;              // a folder: its entries are read, it is not descended into further
  bool listed = false;              // a folder that could be opened
  std::vector<jsam_entry> entries;  // a folder's entries in listing order, without "." and ".."
};

// An alignment file and the index files beside it that may be its index.
struct alignment_input {
  std::string path;
  std::vector<std::string> indexes;  // index_candidates(path)
};

// Everything a run reads. Names that do not exist are left in.
struct run_inputs {
  std::optional<std::string> candidates;  // -l, unless standard input
  std::optional<std::string> reference;   // -f
  std::optional<std::string> bam_list;    // -b
  std::vector<alignment_input> alignments;
  std::vector<jsam_item> jsam;

  // Every file named above with the reference's .fai and .gzi, every
  // alignment file's index candidates and the jsam files, in that order.
  std::vector<std::string> files() const;
  // The jsam files the reader opens for their lines, in the order it opens
  // them: items and folder entries that are neither skipped nor folders.
  std::vector<std::string> jsam_files() const;
  // The -j items as given, in order.
  std::vector<std::string> jsam_names() const;
};

// The index files of the alignment file name, in order of preference:
// NAME.bai, NAME.csi, NAME.crai, then, where the file's name has an
// extension (a dot after its last slash), STEM.bai, STEM.csi and STEM.crai.
std::vector<std::string> index_candidates(const std::string& name);

// The items of a -j list: split at commas (runs of commas and empty items
// give nothing), each folder listed now.
std::vector<jsam_item> jsam_items(const std::string& list);

// The inputs of a run with settings s that reads the alignment files
// alignments (empty for jsam input).
run_inputs gather_run_inputs(const run_settings& s, const std::vector<std::string>& alignments);

// Throws fatal_error (status 1) when output names the same file (device and
// inode, so through hard and symbolic links) as one of inputs; the message
// starts with the program's name.
void refuse_output_over_input(const std::string& output, const std::vector<std::string>& inputs,
                              const char* program = "corvex");

// Throws fatal_error (status 1) when two of the alignment (or jsam) inputs are
// the same file.
void refuse_repeated_inputs(const std::vector<std::string>& alignments);

}  // namespace corvex
