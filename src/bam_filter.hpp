#pragma once
// The read callback and its filter: each file's records as the scans take
// them (mapped, not filtered out, with a sequence, overlapping a candidate
// region, in coordinate order), the counts of those read and left out, and
// the failure a read error or an unsorted record leaves.
#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bam_config.hpp"
#include "regions.hpp"

namespace corvex {

// The record's whole query name: the read key.
inline std::string_view query_name(const bam1_t* b) {
  return std::string_view(bam_get_qname(b), static_cast<size_t>(b->core.l_qname) - 1 - b->core.l_extranul);
}

// One input file as the read callback sees it. Holds views of the file, its
// header, the settings and the tid map, which must outlive it.
struct pileup_input_t {
  pileup_input_t(const std::string& file_name, htsFile* fp, sam_hdr_t* hdr, const pileup_config_t& conf,
                 const std::vector<uint32_t>& tid_map)
      : name(&file_name), file(fp), header(hdr), config(&conf), chr_of_tid(&tid_map), read_regions(conf.regions) {}

  const std::string* name;
  htsFile* file;
  sam_hdr_t* header;
  const pileup_config_t* config;
  const std::vector<uint32_t>* chr_of_tid;  // header tid -> candidate chromosome id, or no_id
  // Failure seen by the callback (the engine only learns "error"):
  enum { ok, read_error, unsorted } failure = ok;
  int read_errno = 0;     // errno at a read error
  int32_t last_tid = -1;  // reference and position of the last mapped record
  int64_t last_pos = -1;
  int32_t bad_tid = -1;  // the record that went backwards
  int64_t bad_pos = -1;
  uint64_t accepted = 0;                // records handed to the engine
  uint64_t supplementary = 0;           // of them, those flagged supplementary
  uint64_t mapped = 0;                  // mapped records read
  uint64_t paired = 0;                  // of them, those flagged paired
  uint64_t skipped[skip_reasons] = {};  // records left out, by reason
  // The counts above take only the records that start in [count_from,
  // count_to): a range of a threaded scan also reads records that another
  // range counts.
  int64_t count_from = INT64_MIN, count_to = INT64_MAX;
  uint64_t* unnamed = nullptr;   // the last serial given to a record named "*", shared by all inputs
  hts_itr_t* iter = nullptr;     // reads through an index (the -r regions, or the candidates'), or null: the whole file
  bool nothing_to_read = false;  // -r names no sequence of this file
  region_cursor read_regions;    // this file's own cursor over the candidate regions
};

// Throws the fatal_error of the first input whose read callback failed, or a
// general one when none did.
[[noreturn]] void scan_failure(const std::vector<pileup_input_t>& inputs);

// The read callback: the next record of the file that may enter the pile-up
// (mapped, not filtered out, with a sequence, overlapping a candidate region).
// Returns >= 0 for an accepted record, -1 at the end of the file, below -1 on
// a read error or a record out of coordinate order.
int mplp_func(void* data, bam1_t* b);

// The engine's constructor for a record entering the pile-up (data is its
// pileup_input_t): a record named "*" gets the next serial in cd->i, so that
// each is a read of its own; any other gets 0.
int number_unnamed(void* data, const bam1_t* b, bam_pileup_cd* cd);

}  // namespace corvex
