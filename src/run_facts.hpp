#pragma once
// The run's facts beside its table (--stats FILE): one JSON object with the
// version, the command line, the inputs and settings, the MI background, the
// table's row counts and what became of the reads.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvex {

struct run_state;

// What the checks after the evidence found: each hint as the line it wrote
// (without its line feed), or none.
struct run_checks {
  std::optional<std::string> strand_hint;
  std::optional<int32_t> suggested_strand;  // the -s the strand hint suggests
  std::optional<std::string> pairing_hint;
  std::optional<std::string> filter_hint;
  uint64_t unscorable_variants = 0;  // '#' variants that can get no MI under the chosen -s
};

// Filled by the stages as the run goes; read once the table is final.
struct run_facts {
  float background_mean = 0;              // the "meanMI" value (NaN without background)
  float background_sd = 0;                // the "sdMI" value
  uint32_t background_pairs = 0;          // MI values of pairs of two known polymorphisms
  std::string background_state = "none";  // "ok", "weak" or "none" (mip not computed)
  uint64_t reads_accepted = 0;            // records (or jsam lines) that gave evidence
  uint64_t supplementary_accepted = 0;    // of them, those flagged supplementary (0x800)
  uint64_t cross_chromosome_reads = 0;    // read keys whose observations lie on more than one chromosome
  // Records (lines) left out, by reason, in the order the evidence path tests
  // them; every reason of the path is listed, also with 0.
  std::vector<std::pair<std::string, uint64_t>> reads_skipped;
  bool reads_whole_files = true;        // false: the counts cover the records read through an index
  std::vector<std::string> alignments;  // the alignment files read, in order
  std::vector<std::string> jsam;        // the -j items as given, in order
  run_checks checks;
};

// Writes the facts of a completed run as one JSON object (and a line feed);
// command is the argument list as given. Returns false when a write failed.
bool write_run_facts(const run_state& rs, const std::vector<std::string>& command, FILE* out);

// s as a JSON string literal, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so that every reader accepts the file.
std::string json_string(const std::string& s);

}  // namespace corvex
