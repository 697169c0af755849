#pragma once
// Opening and checking the alignment files of a scan: the format, the
// end-of-file marker, the shared decoding threads, the reference handed to
// CRAM, the headers against the first file's and the reference's build, the
// read-group samples, the index each file may be read through and, with -r,
// the iterators over the regions.
#include <htslib/sam.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bam_config.hpp"
#include "bam_filter.hpp"
#include "hts.hpp"

namespace corvex {

struct run_state;

// A checksum that headers give for one reference sequence.
struct header_md5 {
  const std::string* file;  // the file whose header gives it
  std::string m5;           // lower case
};

// The opened, checked input files of one scan and the read callbacks' views
// of them. Built in place by mpileup and never moved (the views point into
// it); the thread pool outlives the files.
struct scan_files {
  scan_files() = default;
  scan_files(const scan_files&) = delete;
  scan_files& operator=(const scan_files&) = delete;

  tpool_ptr pool;
  htsThreadPool shared_pool{nullptr, 0};
  std::vector<hts_file_ptr> fps;
  std::vector<sam_hdr_ptr> headers;
  std::vector<uint32_t> chr_of_tid;  // of the first file's header
  std::vector<pileup_input_t> inputs;
  uint64_t unnamed = 0;                       // serials given to records without a name
  std::vector<std::string> index_names;       // per file, the index it may be read through, or empty
  std::vector<std::vector<header_md5>> md5s;  // of the candidate chromosomes, per file
  bool read_through_index = false;            // some file was read over index ranges, not to its end
  // Whether every record of every file was read (and counted): not so when a
  // file was read through an index, over the candidates' or the -r regions.
  bool read_whole_files() const;
};

// The candidate chromosome id of every reference sequence of the header, or
// no_id for a sequence that has no candidate.
std::vector<uint32_t> candidate_ids(const run_state& rs, const sam_hdr_t* header);

// Opens an alignment file as every reader of it does: a SAM, BAM or CRAM
// file with its end-of-file marker, sharing the decoding threads of pool
// (when given), CRAM decoding the fields the scan reads against the -f
// reference. Throws fatal_error (status 1) when one of these fails.
hts_file_ptr open_alignment_file(const std::string& file, const pileup_config_t& conf, htsThreadPool* pool);
// Reads the header of fp (file) and parses its lines. Throws fatal_error
// (status 1) when it cannot be read or is malformed.
sam_hdr_ptr read_alignment_header(htsFile* fp, const std::string& file);

// Opens and checks every file, shares the decoding threads, matches the
// headers against the first file's and the reference, and with -r sets up the
// index iterators over the regions.
// Opened again (index_names given: those found the first time), the files
// are checked as before, silently.
void open_scan_files(run_state& rs, const pileup_config_t& conf, const std::vector<std::string>& files, scan_files& sf,
                     const std::vector<std::string>* index_names = nullptr);

// After the last record: whether a stream that cannot seek (a pipe) met its
// end-of-file marker; a file that can seek was checked when opened.
bool met_end_marker(htsFile* fp, sam_hdr_t* header);

}  // namespace corvex
