#include "bam_evidence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bam_capture.hpp"
#include "bam_open.hpp"
#include "bam_pileup_engine.hpp"
#include "bam_scan.hpp"
#include "candidates.hpp"
#include "error.hpp"
#include "region_option.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

constexpr const char* who = mpileup_who;

// Whether every file can be read a second time: named regular files, not
// standard input or a pipe.
bool readable_twice(const std::vector<std::string>& files) {
  return std::all_of(files.begin(), files.end(), [](const std::string& name) {
    struct stat st;
    return name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

void report_window(const read_window& w) {
  const window_stats& x = w.stats();
  warn(
      "[timing] read window: %llu reads, %llu handed to the pair stage; at most %zu reads in the window at once "
      "(%zu bytes); %llu waited past their own records (the longest %llu positions, %llu for another chromosome); "
      "%llu records passed over; %zu keys handed over, kept in %zu bytes; the scan waited %.3f s for the pair stage\n",
      static_cast<unsigned long long>(x.reads), static_cast<unsigned long long>(x.handed), x.most_live, x.most_bytes,
      static_cast<unsigned long long>(x.waited), static_cast<unsigned long long>(x.longest_wait),
      static_cast<unsigned long long>(x.waited_elsewhere), static_cast<unsigned long long>(x.passed), x.completed_keys,
      x.completed_bytes, x.pair_seconds);
}

}  // namespace

void CX_mpileup_init(run_state& rs, pileup_config_t& conf) {
  const run_settings& set = rs.settings;
  conf.min_mq = set.min_mapping_quality;
  conf.flags = pileup_config_t::skip_improper_pairs | pileup_config_t::detect_overlaps;
  conf.min_bq = set.min_base_quality;
  conf.max_depth = set.max_depth_per_file > 0 ? set.max_depth_per_file : INT32_MAX;
  conf.filter_mask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
  if (set.skip_supplementary) conf.filter_mask |= BAM_FSUPPLEMENTARY;
  conf.use_engine = set.pileup_engine;
  // Reading through an index leaves out records outside every candidate
  // region: the run's facts and the pairing check then count the records read,
  // and the facts say so.
  conf.index_jumps = true;
  conf.range_threads = set.threads;
  conf.timing = set.timing;
  if (const auto& ref = set.fasta_ref) {
    conf.ref.emplace(open_reference(*ref));
    conf.ref_path = *ref;
  } else {
    warn("[%s] no reference given (-f); every reference base is N\n", who);
  }
  const std::string& list = *set.positions;
  try {
    conf.regions = bed_read(rs, list);
  } catch (fatal_error& e) {
    if (e.err_no != 0)
      e.message += format("corvex: Could not read file \"%s\": %s\n", list.c_str(), std::strerror(e.err_no));
    throw;
  }
  restrict_to_region_options(conf.regions, rs.chroms, set.regions);
  conf.cut = set.regions;
  if (conf.ref_path) check_reference_layout(*conf.ref_path, rs);
}

bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files) {
  std::optional<pair_stream> none;
  return mpileup(rs, conf, files, none);
}

bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files,
             std::optional<pair_stream>& pairs) {
  if (files.empty()) fail(1, "[%s] no input file/data given\n", who);
  const size_t n = files.size();
  // A base-quality threshold reads the qualities that the engine's
  // mate-overlap handling has changed: such a run goes through the engine.
  const bool engine = conf.use_engine || conf.min_bq > 0;
  bool windowed = pairs && !engine && readable_twice(files);
  if (!windowed) pairs.reset();
  conf.read_window = windowed;
  auto files_opened = std::make_unique<scan_files>();
  open_scan_files(rs, conf, files, *files_opened);
  message_limit no_site{"error : Can't find the snv!"};
  if (windowed) {
    try {
      read_window window(*pairs, static_cast<unsigned>(rs.settings.threads), rs.settings.timing);
      {
        position_capture capture(rs, conf, *files_opened, no_site, &window);
        stream_scan(conf, *files_opened, capture);
      }
      window.finish();
      if (rs.settings.timing) report_window(window);
    } catch (const window_overrun&) {
      // A read came back after it was counted: the table would differ. The
      // scan runs again from the start, filling the read table; its messages
      // were written by the first run.
      windowed = conf.read_window = false;
      if (rs.settings.timing)
        warn(
            "[timing] read window: a read came back after it was handed over; the scan runs again on the read "
            "table\n");
      rs.evidence = library_evidence{};
      pairs.reset();  // its last round counted
      rs.sss = pair_table{};
      const std::vector<std::string> index_names = files_opened->index_names;
      files_opened.reset();
      files_opened = std::make_unique<scan_files>();
      open_scan_files(rs, conf, files, *files_opened, &index_names);
      position_capture capture(rs, conf, *files_opened, no_site, nullptr, true);
      stream_scan(conf, *files_opened, capture);
    }
  } else {
    position_capture capture(rs, conf, *files_opened, no_site);
    if (engine)
      engine_scan(conf, *files_opened, capture);
    else
      stream_scan(conf, *files_opened, capture);
  }
  scan_files& sf = *files_opened;
  for (const pileup_input_t& in : sf.inputs) {
    rs.evidence.records += in.reads.mapped;
    rs.evidence.paired_records += in.reads.paired;
  }
  rs.facts.reads_skipped.clear();
  for (int r = 0; r < skip_reasons; ++r) {
    uint64_t total = 0;
    for (const auto& in : sf.inputs) total += in.reads.skipped[r];
    rs.facts.reads_skipped.emplace_back(skip_reason_names[r], total);
  }
  for (const auto& in : sf.inputs) {
    rs.facts.reads_accepted += in.reads.accepted;
    rs.facts.supplementary_accepted += in.reads.supplementary;
  }
  rs.facts.reads_whole_files = sf.read_whole_files();
  // A file read over index ranges was not read to its end.
  if (!sf.read_through_index)
    for (size_t i = 0; i < n; ++i)
      if (!met_end_marker(sf.fps[i].get(), sf.headers[i].get()))
        fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, files[i].c_str());
  return windowed;
}

}  // namespace corvex
