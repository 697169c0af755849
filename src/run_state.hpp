#pragma once
// The run state: the switches, the settings of the command line and every
// table of the run. main owns one and lends it to each stage; tests build
// their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reads.hpp"
#include "region_option.hpp"
#include "run_facts.hpp"
#include "sites.hpp"
#include "stats_pairs.hpp"

namespace corvex {

// Reads per file and position that the pile-up keeps unless
// --max-depth-per-file says otherwise.
inline constexpr int32_t default_depth_limit = 250;

// What the command line asked for. A string setting that was not given is
// absent, not empty.
struct run_settings {
  std::optional<std::string> fasta_ref;         // -f
  std::optional<std::string> positions;         // -l ("-" is standard input)
  std::optional<std::string> output;            // -o (absent: standard output)
  std::optional<std::string> jsam;              // -j, comma-separated files and folders
  std::optional<std::string> bam_list;          // -b
  std::optional<std::string> stats;             // --stats: where the run's facts go
  bool depth_or_quality_given = false;          // one of -d, -q, -Q (accepted, no effect) was given
  int threads = 0;                              // -@: extra decoding threads
  bool pileup_engine = false;                   // --engine pileup: scan through htslib's pile-up engine
  size_t jsam_stretch_bytes = size_t{1} << 20;  // jsam files are read in stretches of this size (not an option)
  bool read_table_route = false;   // alignment files: every read kept for the pair stage after the scan, not counted
                                   // during it (not an option: tests compare the two)
  std::vector<std::string> files;  // alignment files after the options

  // Filters of the pile-up path; the defaults filter nothing beyond the fixed settings.
  int32_t min_mapping_quality = 0;                   // --min-mapping-quality: reads below it are skipped
  int32_t min_base_quality = -1;                     // --min-base-quality: pile-up entries below it are skipped
  int32_t max_depth_per_file = default_depth_limit;  // --max-depth-per-file: the engine's per-file limit (0: none)
  bool skip_supplementary = false;  // --skip-supplementary: records flagged 0x800 are skipped (both paths)
  std::vector<std::string> quality_options_given;  // the names of those of the three that were given
  std::vector<region_option_t> regions;            // -r: evidence only inside these (none: everywhere)
  int32_t min_partner_alt = 0;  // --min-partner-alt: pairs are scored only when both sites show this many
                                // reads of their second base (0: every pair)
  // From the environment, read once by the run sequence.
  bool timing = false;                   // CORVEX_TIMING set: stage times on standard error
  std::optional<std::string> pair_dump;  // CORVEX_PAIR_DUMP: where the pair table is dumped
};

// What the evidence showed about the library, for the checks after it.
struct library_evidence {
  // Bases at '+'/'-' variants that strand mode 1 and strand mode 2 would count.
  uint64_t sense = 0, antisense = 0;
  uint64_t records = 0, paired_records = 0;  // mapped alignment records read (pile-up path)
};

// Threads: owned by the run sequence's thread; a stage that uses threads
// says which of its tables they touch.
struct run_state {
  int32_t PAIR = 1;     // 1 paired-end, 0 single-end
  int32_t MIN_NUM = 5;  // minimal number of reads for a site pair to be scored
  int32_t STR = 0;      // strand mode: 0 unstranded, 1 read 1 sense, 2 read 1 antisense
  run_settings settings;
  library_evidence evidence;  // filled by the evidence path

  name_table chroms;           // chromosome names; ids 0..snvis.size()-1 are the candidates'
  site_table snvs;             // sites in candidate-list order
  std::vector<chrom_t> snvis;  // per chromosome (index = chromosome id) its bins
  gene_table genes;            // genes in order of first appearance
  read_table reads;            // filled by the evidence path, drained by CX_ss_count
  pair_table sss;              // filled by CX_ss_count, consumed by CX_MI_cal_m
  run_facts facts;             // what the stages report of the run (--stats)

  // The candidate chromosome of a name, or nullptr.
  const chrom_t* find_chrom(std::string_view name) const {
    const uint32_t id = chroms.find(name);
    return id < snvis.size() ? &snvis[id] : nullptr;
  }
};

}  // namespace corvex
