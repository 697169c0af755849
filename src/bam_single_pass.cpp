#include "bam_single_pass.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bam_capture.hpp"
#include "bam_open.hpp"
#include "bam_read_window.hpp"
#include "error.hpp"
#include "reads.hpp"

namespace corvex {

namespace {

// Hands the records a single-pass scan reads to the read window, but those
// it need not see (window_needs).
class window_records : public record_listener {
 public:
  window_records(read_window* window, const sam_hdr_t* hdr) : window_(window), hdr_(hdr) {}
  int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) override {
    if (!window_needs(b, held)) {
      ++passed_;
      return passed_over;
    }
    read_key_buffer buf;
    const std::string_view key = read_key(query_name(b), static_cast<uint64_t>(serial), buf);
    return window_->add_record(key, reach_of(b, end, held, hdr_));
  }
  uint64_t passed() const { return passed_; }

 private:
  read_window* window_;
  const sam_hdr_t* hdr_;
  uint64_t passed_ = 0;
};

}  // namespace

void single_pass_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                      position_capture& capture) {
  const size_t n = sf.inputs.size();
  read_window* window = capture.window();
  window_records to_window(window, sf.headers[0].get());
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
