#pragma once
// The files a run reads, checked before anything is written: the table must
// never be written over one of them, and one alignment file must not be read
// twice (its reads would be counted twice).
#include <string>
#include <vector>

namespace corvex {

struct run_settings;

// Every file the run reads for these settings: the candidate list, the
// reference with its index files, the -b list, every alignment file with the
// index files htslib would look for, every jsam file named and every entry of
// a jsam folder. Names that do not exist are left in; they match nothing.
std::vector<std::string> run_input_files(const run_settings& s, const std::vector<std::string>& alignments);

// The files a -j list names: every item that is not a folder, and every entry
// of a folder item that is not itself a folder, in the order they are read.
std::vector<std::string> jsam_files(const std::string& list);

// Throws fatal_error (status 1) when output names the same file (device and
// inode, so through hard and symbolic links) as one of inputs; the message
// starts with the program's name.
void refuse_output_over_input(const std::string& output, const std::vector<std::string>& inputs,
                              const char* program = "corvex");

// Throws fatal_error (status 1) when two of the alignment (or jsam) inputs are
// the same file.
void refuse_repeated_inputs(const std::vector<std::string>& alignments);

}  // namespace corvex
