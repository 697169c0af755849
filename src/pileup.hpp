#pragma once
// Evidence from coordinate-sorted SAM, BAM and CRAM files: every file is
// streamed once, all at the same time, over the candidate regions. The
// default scan follows each read's CIGAR to the candidate positions it covers
// (stream_scan.hpp); htslib's multi-file pile-up engine gives the same
// entries and is kept as the reference (--engine pileup).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hts.hpp"
#include "regions.hpp"
#include "sites.hpp"

namespace corvex {

struct run_state;

// The fixed pile-up settings; nothing here comes from the command line but
// the reference and the candidate list.
struct pileup_config_t {
  static constexpr uint32_t skip_improper_pairs = 0x8;  // paired but not properly paired reads are skipped
  static constexpr uint32_t detect_overlaps = 0x1000;   // the engine's mate-overlap handling is on

  int32_t min_mq = 0;                   // every mapping quality passes
  uint32_t flags = 0;                   // skip_improper_pairs | detect_overlaps (and 0x10, unused)
  int32_t min_bq = -1;                  // every base quality passes
  int32_t max_depth = 0;                // per-file depth limit of the engine
  bool use_engine = false;              // scan through htslib's pile-up engine (a check)
  bool index_jumps = false;             // the streaming scan may read through an index (sparse candidates, ranges)
  int32_t range_threads = 0;            // threads for ranges read through the index (-@)
  uint32_t filter_mask = 0;             // flag bits that exclude a read
  std::optional<std::string> ref_path;  // the -f path, when its index loaded
  fai_ptr ref_index;                    // source of reference bases, or null
  region_index_t regions;               // candidate regions, by chromosome id
};

// Answers bed_overlap(regions, chr, beg, end) for the ranges of a scan, whose
// starts only move forward on each chromosome, in constant time per range
// (amortised); going back or to another chromosome starts over.
class region_cursor {
 public:
  explicit region_cursor(const region_index_t& regions) : regions_(&regions) {}
  bool covers(uint32_t chr, int64_t beg, int64_t end);

 private:
  const region_index_t* regions_;
  const region_list_t* list_ = nullptr;
  uint32_t chr_ = no_id;
  int64_t last_ = -1;
  size_t next_ = 0;      // intervals [0, next_) start at or before last_
  int64_t max_end_ = 0;  // the largest end among them
};

// Why the read callback leaves a record out, in the order it asks; a record
// with several flags counts under the first.
enum skip_reason {
  skip_unmapped,
  skip_secondary,
  skip_qcfail,
  skip_duplicate,
  skip_outside_candidates,  // covers no candidate region
  skip_improper_pair,
  skip_reasons
};
inline constexpr const char* skip_reason_names[skip_reasons] = {"unmapped", "secondary", "qcfail", "duplicate",
                                                                "outside_candidates", "improper_pair"};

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
  int32_t last_tid = -1;  // reference and position of the last mapped record
  int64_t last_pos = -1;
  int32_t bad_tid = -1;  // the record that went backwards
  int64_t bad_pos = -1;
  uint64_t accepted = 0;        // records handed to the engine
  uint64_t skipped[skip_reasons] = {};  // records left out, by reason
  region_cursor read_regions;  // this file's own cursor over the candidate regions
  hts_itr_t* itr = nullptr;     // when set, records come through this index iterator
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
};

// Captures one position of a scan: the entries of every file, file by file,
// are counted and recorded, then the site at the position is summarised.
class position_capture {
 public:
  position_capture(run_state& rs, const pileup_config_t& conf, const scan_files& files);
  ~position_capture();
  // plp[i][0..n_plp[i]) are file i's entries at 0-based pos of header tid.
  void capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp);
  // The same for entries read on another thread: their records' names (at
  // name_at[i], name_len[i] bytes of names), flags and bases (entry_base).
  struct observed_base {
    uint32_t name_at;
    uint16_t name_len;
    uint16_t flag;
    char base;
  };
  void capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names);
  // The progress line, drawn now and then from the scan.
  void progress(int32_t tid, int64_t pos);
  void clear_progress();

 private:
  struct impl;
  struct position;
  position start(int32_t tid, int64_t pos);
  void finish(position& at, int64_t pos);
  std::unique_ptr<impl> impl_;
};

// Throws the fatal_error of the first input whose read callback failed, or a
// general one when none did.
[[noreturn]] void scan_failure(const std::vector<pileup_input_t>& inputs);

// The candidate chromosome id of every reference sequence of the header, or
// no_id for a sequence that has no candidate.
std::vector<uint32_t> candidate_ids(const run_state& rs, const sam_hdr_t* header);

// Fixes the pile-up settings, loads the reference index (-f; the run goes on
// without one when it cannot be loaded) and the candidate list (-l, into the
// site tables; fatal when it cannot be loaded).
void CX_mpileup_init(run_state& rs, pileup_config_t& conf);

// Reads the -b list: one file name per line, trailing white space removed,
// blank lines skipped, every name checked to exist. Throws fatal_error
// (status 1) on failure.
std::vector<std::string> read_file_list(const std::string& path);

// The read callback: the next record of the file that may enter the pile-up.
// Returns >= 0 for an accepted record, -1 at the end of the file, below -1 on
// a read error or a record out of coordinate order.
int mplp_func(void* data, bam1_t* b);

// Streams all files through the pile-up, capturing evidence at candidate
// sites. Throws fatal_error (status 1) when a file cannot be opened, its
// header read or matched against the first file's, or read to its end.
// Returns the engine's last result (0).
int mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files);

// "corvex: " + the formatted text + ": " + the description of errno + "\n"
// on standard error; errno_line gives the same text for an error number.
void print_error_errno(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string errno_line(int err_no, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace corvex
