#pragma once
// The run's facts beside its table (--stats FILE): one JSON object with the
// version, the command line, the inputs and settings, the MI background, the
// table's row counts and what became of the reads.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace corvex {

struct run_state;

// Filled by the stages as the run goes; read once the table is final.
struct run_facts {
  float background_mean = 0;     // the "meanMI" value (NaN without background)
  float background_sd = 0;       // the "sdMI" value
  uint32_t background_pairs = 0; // MI values of pairs of two known polymorphisms
  uint64_t reads_accepted = 0;   // records (or jsam lines) that gave evidence
  // Records (lines) left out, by reason, in the order the evidence path tests
  // them; every reason of the path is listed, also with 0.
  std::vector<std::pair<std::string, uint64_t>> reads_skipped;
  bool reads_whole_files = true;  // false: the counts cover the records read through an index
  std::vector<std::string> alignments;  // the alignment files read, in order
};

// Writes the facts of a completed run as one JSON object (and a line feed);
// command is the argument list as given. Returns false when a write failed.
bool write_run_facts(const run_state& rs, const std::vector<std::string>& command, FILE* out);

// s as a JSON string literal, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so that every reader accepts the file.
std::string json_string(const std::string& s);

}  // namespace corvex
