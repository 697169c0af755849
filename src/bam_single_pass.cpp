#include "bam_single_pass.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bam_capture.hpp"
#include "bam_config.hpp"
#include "bam_open.hpp"
#include "bam_read_window.hpp"
#include "error.hpp"
#include "reads.hpp"
#include "region_option.hpp"

namespace corvex {

namespace {

// The -r regions, asked by the header's tid of a point: whether the point
// lies in one (the regions' own rule). Without -r every point does.
class cut_points {
 public:
  cut_points(const std::vector<region_option_t>& cut, const sam_hdr_t* hdr) : cut_(cut), hdr_(hdr) {}
  bool any() const { return !cut_.empty(); }
  bool inside(scan_point p) const {
    const auto tid = static_cast<int64_t>(p >> 40);
    if (tid >= hdr_->n_targets) return false;
    const auto pos = static_cast<int64_t>(p & ((uint64_t{1} << 40) - 1));
    return in_region_options(cut_, hdr_->target_name[tid], pos, pos + 1);
  }

 private:
  const std::vector<region_option_t>& cut_;
  const sam_hdr_t* hdr_;
};

// Hands the records a single-pass scan reads to the read window, but those
// it need not see (window_needs). A record whose mate starts outside the -r
// regions keeps its read in the window to the end of the scan: the scan
// never sees that mate (it is not read, or covers no candidate left), nor
// the SA tag it may carry, which alone may name other alignments of its
// segment further on; one met later then joins its read.
class window_records : public record_listener {
 public:
  window_records(read_window* window, const sam_hdr_t* hdr, const std::vector<region_option_t>& cut)
      : window_(window), hdr_(hdr), cut_(cut, hdr) {}
  int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) override {
    if (!window_needs(b, held)) {
      ++passed_;
      return passed_over;
    }
    read_key_buffer buf;
    const std::string_view key = read_key(query_name(b), static_cast<uint64_t>(serial), buf);
    record_reach reach = reach_of(b, end, held, hdr_);
    if (scan_point mate = 0; cut_.any() && mate_start(b, &mate) && !cut_.inside(mate)) reach.until = end_of_scan;
    return window_->add_record(key, reach);
  }
  uint64_t passed() const { return passed_; }

 private:
  read_window* window_;
  const sam_hdr_t* hdr_;
  cut_points cut_;
  uint64_t passed_ = 0;
};

}  // namespace

void single_pass_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                      position_capture& capture) {
  const size_t n = sf.inputs.size();
  read_window* window = capture.window();
  window_records to_window(window, sf.headers[0].get(), conf.cut);
  std::vector<file_stream> files;
  files.reserve(n);
  for (pileup_input_t& in : sf.inputs) files.emplace_back(in, sf.inputs, conf.max_depth, window ? &to_window : nullptr);
  std::vector<std::vector<bam_pileup1_t>> entries(n);
  for (size_t t = 0; t < sf.chr_of_tid.size(); ++t)
    if (!spans[t].empty()) {
      scan_positions(files, static_cast<int32_t>(t), spans[t], 0, no_pos, entries,
                     [&](int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp) {
                       capture.progress(tid, pos);
                       if (window) window->advance(point_of(tid, pos));
                       capture.capture(tid, pos, n_plp, plp);
                     });
      if (window) window->advance(end_of_tid(static_cast<int32_t>(t)));
    }
  for (file_stream& f : files) f.drain();
  if (window) window->note_passed(to_window.passed());
  capture.clear_progress();
  if (conf.timing) {
    uint64_t records = 0;
    size_t jumped = 0;
    for (const pileup_input_t& in : sf.inputs) {
      records += in.reads.accepted;
      for (uint64_t k : in.reads.skipped) records += k;
      jumped += in.iterator() != nullptr;
    }
    warn("[timing] stream: %llu records read, %zu of %zu files through their index\n",
         static_cast<unsigned long long>(records), jumped, n);
  }
}

}  // namespace corvex
