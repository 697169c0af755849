#pragma once
// Evidence from coordinate-sorted SAM, BAM and CRAM files: every file is
// streamed once, all at the same time, over the candidate regions. The
// default scan follows each read's CIGAR to the candidate positions it covers
// (bam_scan.hpp); htslib's multi-file pile-up engine gives the same
// entries and is kept as the reference (--engine pileup).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hts.hpp"
#include "message_limit.hpp"
#include "pairs.hpp"
#include "read_window.hpp"
#include "reference.hpp"
#include "regions.hpp"
#include "sites.hpp"

namespace corvex {

struct run_state;

// The pile-up settings: fixed, but for the reference, the candidate list (cut
// to the -r regions) and the filters of their own options.
struct pileup_config_t {
  static constexpr uint32_t skip_improper_pairs = 0x8;  // paired but not properly paired reads are skipped
  static constexpr uint32_t detect_overlaps = 0x1000;   // the engine's mate-overlap handling is on

  int32_t min_mq = 0;                   // reads below it are skipped (0: every read passes)
  uint32_t flags = 0;                   // skip_improper_pairs | detect_overlaps
  int32_t min_bq = -1;                  // entries below it are skipped (-1: every entry passes)
  int32_t max_depth = 0;                // per-file depth limit of the engine
  bool use_engine = false;              // scan through htslib's pile-up engine (a check)
  bool index_jumps = false;             // the streaming scan may read through an index (sparse candidates, ranges)
  int32_t range_threads = 0;            // threads for ranges read through the index (-@)
  bool read_window = false;             // the scan feeds a read window, which reads SA tags (CRAM decodes them)
  uint32_t filter_mask = 0;             // flag bits that exclude a read
  std::optional<std::string> ref_path;  // the -f path, when its index loaded
  std::optional<reference> ref;         // source of reference bases, or none
  region_index_t regions;               // candidate regions, by chromosome id
};

// The fields a CRAM file decodes for the scan (CRAM_OPT_REQUIRED_FIELDS).
inline int cram_fields(const pileup_config_t& conf) {
  return SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_CIGAR | SAM_RNEXT | SAM_PNEXT | SAM_TLEN |
         SAM_SEQ | SAM_QUAL | (conf.read_window ? SAM_AUX : 0);
}

// Why the read callback leaves a record out, in the order it asks; a record
// with several flags counts under the first.
enum skip_reason {
  skip_unmapped,
  skip_secondary,
  skip_qcfail,
  skip_duplicate,
  skip_supplementary,  // with --skip-supplementary
  skip_no_sequence,  // SEQ "*"
  skip_outside_candidates,  // covers no candidate region
  skip_improper_pair,
  skip_low_mapping_quality,  // below --min-mapping-quality
  skip_reasons
};
inline constexpr const char* skip_reason_names[skip_reasons] = {
    "unmapped",           "secondary",     "qcfail",       "duplicate",  "supplementary",
    "no_sequence",        "outside_candidates", "improper_pair", "low_mapping_quality"};

// The read filter's tests of a mapped record, in the order of skip_reason:
// the excluding flags, a record without a sequence (SEQ "*", as secondary
// and supplementary records often are: it shows no base anywhere, and the
// engine's mate-overlap pass fails on one), then covers() (does the record cover a candidate
// region; asked only when the flags pass), the pairs that are not properly
// paired, the mapping quality. Returns the first that fails, or skip_reasons
// when the record may enter the pile-up.
template <class Covers>
skip_reason read_skip_reason(const bam1_core_t& c, const pileup_config_t& conf, Covers&& covers) {
  if (const uint32_t out = c.flag & conf.filter_mask)
    return out & BAM_FSECONDARY ? skip_secondary
           : out & BAM_FQCFAIL  ? skip_qcfail
           : out & BAM_FDUP     ? skip_duplicate
                                : skip_supplementary;
  if (c.l_qseq == 0) return skip_no_sequence;
  if (!covers()) return skip_outside_candidates;
  if ((conf.flags & pileup_config_t::skip_improper_pairs) && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR))
    return skip_improper_pair;
  if (c.qual < conf.min_mq) return skip_low_mapping_quality;
  return skip_reasons;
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
  int read_errno = 0;  // errno at a read error
  int32_t last_tid = -1;  // reference and position of the last mapped record
  int64_t last_pos = -1;
  int32_t bad_tid = -1;  // the record that went backwards
  int64_t bad_pos = -1;
  uint64_t accepted = 0;        // records handed to the engine
  uint64_t supplementary = 0;   // of them, those flagged supplementary
  uint64_t mapped = 0;          // mapped records read
  uint64_t paired = 0;          // of them, those flagged paired
  uint64_t skipped[skip_reasons] = {};  // records left out, by reason
  // The counts above take only the records that start in [count_from,
  // count_to): a range of a threaded scan also reads records that another
  // range counts.
  int64_t count_from = INT64_MIN, count_to = INT64_MAX;
  uint64_t* unnamed = nullptr;  // the last serial given to a record named "*", shared by all inputs
  hts_itr_t* iter = nullptr;    // reads through an index (the -r regions, or the candidates'), or null: the whole file
  bool nothing_to_read = false;  // -r names no sequence of this file
  region_cursor read_regions;  // this file's own cursor over the candidate regions
};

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
  std::vector<hts_idx_ptr> region_indexes;    // with -r: the indexes read over the regions
  std::vector<hts_itr_ptr> region_iterators;  // and their iterators
  std::vector<std::vector<header_md5>> md5s;  // of the candidate chromosomes, per file
  bool read_through_index = false;            // some file was read over index ranges, not to its end
  // Whether every record of every file was read (and counted): not so when a
  // file was read through an index, over the candidates' or the -r regions.
  bool read_whole_files() const;
};

// Captures one position of a scan: the entries of every file, file by file,
// are counted and recorded, then the site at the position is summarised.
// The observations go to the read table, or, when window is given, to the
// read window (an entry's cd.i is then its read's window slot). no_site caps
// the message on a position without a site; quiet leaves the scan's
// messages out (a scan run again after a window overrun, whose first run
// wrote them).
class position_capture {
 public:
  position_capture(run_state& rs, const pileup_config_t& conf, const scan_files& files, message_limit& no_site,
                   read_window* window = nullptr, bool quiet = false);
  ~position_capture();
  // plp[i][0..n_plp[i]) are file i's entries at 0-based pos of header tid.
  void capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp);
  // The same for entries read on another thread: their records' names (at
  // name_at[i], name_len[i] bytes of names), flags and bases (entry_base).
  struct observed_base {
    uint64_t serial;  // of a record without a name (read_key)
    uint32_t name_at;
    uint16_t name_len;
    uint16_t flag;
    char base;
  };
  void capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names);
  // The same for the read window: each entry's record, numbered in
  // records (its read's window slot and its flag), and base.
  struct window_base {
    uint32_t record;
    char base;
  };
  struct window_record {
    uint32_t slot;
    uint16_t flag;
  };
  void capture_slots(int32_t tid, int64_t pos, const window_base* obs, size_t n, const window_record* records);
  // The read window, or null.
  read_window* window() const;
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

// Fixes the pile-up settings, loads the reference index (-f; fatal when it
// cannot be used; without -f one line says that every reference base is N)
// and the candidate list (-l, into the site tables; fatal when it cannot be
// loaded), and checks the index against the file.
void CX_mpileup_init(run_state& rs, pileup_config_t& conf);

// Reads the -b list: one file name per line, trailing white space removed,
// blank lines skipped, every name checked to exist. Throws fatal_error
// (status 1) on failure.
std::vector<std::string> read_file_list(const std::string& path);

// The read callback: the next record of the file that may enter the pile-up
// (mapped, not filtered out, with a sequence, overlapping a candidate region).
// Returns >= 0 for an accepted record, -1 at the end of the file, below -1 on
// a read error or a record out of coordinate order.
int mplp_func(void* data, bam1_t* b);

// The engine's constructor for a record entering the pile-up (data is its
// pileup_input_t): a record named "*" gets the next serial in cd->i, so that
// each is a read of its own; any other gets 0.
int number_unnamed(void* data, const bam1_t* b, bam_pileup_cd* cd);

// Streams all files through the pile-up, capturing evidence at candidate
// sites. Throws fatal_error (status 1) when a file cannot be opened, its
// header read or matched against the first file's, or read to its end.
// With a pair stream in pairs, the streaming scan hands each read to it once
// complete (through a read_window) and returns true; the engine scan, input
// that cannot be read twice (standard input, a pipe) and a read that comes
// back after it was handed over (the scan then runs again) fill the read
// table instead: pairs is then emptied (the pair table with it) and it
// returns false.
bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files,
             std::optional<pair_stream>& pairs);
// The same without a pair stream: the read table is filled.
bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files);

}  // namespace corvex
