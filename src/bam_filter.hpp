#pragma once
// The read callback and its filter: each file's records as the scans take
// them (mapped, not filtered out, with a sequence, overlapping a candidate
// region, in coordinate order), the counts of those read and left out, and
// the failure a read error or an unsorted record leaves.
#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bam_config.hpp"
#include "hts.hpp"
#include "regions.hpp"

namespace corvex {

// The record's whole query name: the read key.
inline std::string_view query_name(const bam1_t* b) {
  return std::string_view(bam_get_qname(b), static_cast<size_t>(b->core.l_qname) - 1 - b->core.l_extranul);
}

// The record's raw reference end: its start plus its CIGAR's reference
// length (0 allowed).
inline int64_t raw_end(const bam1_t* b) {
  const uint32_t* cigar = bam_get_cigar(b);
  int64_t end = b->core.pos;
  if (b->core.n_cigar == 1) return end + ((bam_cigar_type(bam_cigar_op(cigar[0])) & 2) ? bam_cigar_oplen(cigar[0]) : 0);
  for (uint32_t k = 0; k < b->core.n_cigar; ++k)
    if (bam_cigar_type(bam_cigar_op(cigar[k])) & 2) end += bam_cigar_oplen(cigar[k]);
  return end;
}

// One input file as the read callback sees it, set once when the file is
// opened: views of the file, its header, the settings and the tid map, which
// must outlive it, and the serial counter of records without a name.
struct pileup_file_t {
  const std::string* name;
  htsFile* file;
  sam_hdr_t* header;
  const pileup_config_t* config;
  const std::vector<uint32_t>* chr_of_tid;  // header tid -> candidate chromosome id, or no_id
  uint64_t* unnamed;             // the last serial given to a record named "*", shared by the inputs of one scan
  bool nothing_to_read = false;  // -r names no sequence of this file
};

// What the read callback writes, and only it, as it reads a file once (a
// range of a threaded scan is a reading of its own).
struct pileup_reads_t {
  explicit pileup_reads_t(const region_index_t& regions) : read_regions(regions) {}
  // Adds the counts of another reading of the same file.
  void add_counts(const pileup_reads_t& other);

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
  region_cursor read_regions;           // this reading's own cursor over the candidate regions
};

// One input file as a scan reads it: the file; which of its records are
// read, the whole file or those of an iterator the input owns, and which of
// them counted; and what the read callback wrote. The callback's data.
struct pileup_input_t : pileup_file_t {
  pileup_input_t(const std::string& file_name, htsFile* fp, sam_hdr_t* hdr, const pileup_config_t& conf,
                 const std::vector<uint32_t>& tid_map, uint64_t* unnamed_serials = nullptr)
      : pileup_file_t{&file_name, fp, hdr, &conf, &tid_map, unnamed_serials}, reads(conf.regions) {}

  // Reads through itr (over the -r regions or the candidates') from here on;
  // idx, when given, is the index it was made from, kept as long as itr.
  void read_through(hts_itr_ptr itr, hts_idx_ptr idx = nullptr) {
    itr_ = std::move(itr);
    idx_ = std::move(idx);
  }
  // Reads the whole file from where it stands, letting the iterator go.
  void read_whole() { read_through(nullptr); }
  // The iterator the file is read through, or null: the whole file.
  hts_itr_t* iterator() const { return itr_.get(); }

  // The counts take only the records that start in [count_from, count_to):
  // a range of a threaded scan also reads records that another range counts.
  int64_t count_from = INT64_MIN, count_to = INT64_MAX;
  pileup_reads_t reads;
  int64_t end = 0;  // the raw_end of the record the callback accepted last

 private:
  hts_idx_ptr idx_;  // declared first: the iterator goes before its index
  hts_itr_ptr itr_;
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
