#include "bam_range_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "bam_capture.hpp"
#include "bam_open.hpp"
#include "bam_read_window.hpp"
#include "error.hpp"
#include "hts.hpp"
#include "ordered_work.hpp"
#include "program_entry.hpp"
#include "reads.hpp"

namespace corvex {

namespace {

// How many ranges may be scanned ahead of the one being counted, per thread;
// and the bytes that scanned ranges may hold while they wait to be counted,
// past which no thread starts another but the one to be counted next. The
// read-ahead then holds at most waiting_bytes_limit (and the range that
// passed it) and the ranges under way, one a thread, each of at most
// range_positions candidate positions.
constexpr size_t ranges_ahead_per_thread = 4;
constexpr size_t waiting_bytes_limit = size_t{32} << 20;

// What a range worker read, for the main thread to count in order: the
// observations and names of each position in one block, blocks of a fixed
// size (or a position's own, when larger). Fixed blocks keep the memory of
// ranges that come and go from growing by doubling; blocks as large as the
// allocator maps on their own go back to the system when their range is
// done, where smaller ones would leave holes among the pair table's chunks.
struct range_result {
  static constexpr size_t block_obs = mapped_block_bytes / sizeof(uint32_t), block_name_bytes = 65536;
  struct block {
    std::vector<position_capture::observed_base> obs;
    std::string names;
    // In place of obs and names, with the read window: each observation's
    // record << 8 | its base, 4 bytes an observation (a record passed over
    // as narrow_passed), while the records number at most narrow_records;
    // past them the record and the base apart.
    std::vector<uint32_t> window_obs;
    std::vector<uint32_t> window_records;
    std::vector<char> window_bases;
    bool narrow() const { return window_obs.capacity() > 0; }
    void add_narrow(uint32_t record, char base) {
      window_obs.push_back((record == passed_over ? narrow_passed : record) << 8 | static_cast<uint8_t>(base));
    }
    // Observation k of a block of the read window.
    position_capture::window_base window_base(size_t k) const {
      if (!narrow()) return {window_records[k], window_bases[k]};
      const uint32_t record = window_obs[k] >> 8;
      return {record == narrow_passed ? passed_over : record, static_cast<char>(window_obs[k] & 255)};
    }
  };
  static constexpr uint32_t narrow_passed = (uint32_t{1} << 24) - 1;
  static constexpr size_t narrow_records = narrow_passed;
  struct position {
    int64_t pos;
    uint32_t block;
    uint32_t count;
    size_t first;           // of the block's obs
    size_t records_before;  // records read before it (with the read window)
  };
  // With the read window: each record the range read past the depth limit,
  // in reading order; the observations then carry the record's number here
  // in place of their names. The first record of a read in the range holds
  // its key (read_key) and the key's hash in keys; a later one, when that
  // record is sure to be in the window still, only its number: 24 bytes an
  // event, and a key kept once a read.
  struct record_event {
    record_reach reach;
    uint32_t link;     // at_key: the hash's place in keys, then key_len bytes of key; else an earlier record
    uint16_t key_len;  // or same_read
    uint16_t flag;
    bool at_key() const { return key_len != same_read; }
  };
  static constexpr uint16_t same_read = UINT16_MAX;  // longer than any key
  static constexpr uint32_t none = UINT32_MAX;
  std::string_view key_of(const record_event& e) const {
    return std::string_view(keys.data() + e.link + sizeof(uint64_t), e.key_len);
  }
  uint64_t hash_of(const record_event& e) const {
    uint64_t h;
    std::memcpy(&h, keys.data() + e.link, sizeof h);
    return h;
  }
  // Appends the first record of a read, of key and hash.
  record_event& add_key(const record_reach& reach, uint16_t flag, std::string_view key, uint64_t hash) {
    const auto at = static_cast<uint32_t>(keys.size());
    keys.append(reinterpret_cast<const char*>(&hash), sizeof hash);
    keys += key;
    return records.emplace_back(record_event{reach, at, static_cast<uint16_t>(key.size()), flag});
  }
  static_assert(sizeof(record_event) == 24);
  std::vector<position> positions;
  std::vector<block> blocks;
  std::vector<record_event> records;
  std::string keys;
  uint64_t passed = 0;  // records passed over (window_needs)

  // The block for a position of at most `obs` observations and `name_bytes`
  // bytes of names.
  block& room_for(size_t obs, size_t name_bytes, bool windowed) {
    if (windowed && records.size() <= narrow_records) {
      if (blocks.empty() || blocks.back().window_obs.size() + obs > blocks.back().window_obs.capacity())
        blocks.emplace_back().window_obs.reserve(std::max(obs, block_obs));
      return blocks.back();
    }
    if (windowed) {
      if (blocks.empty() || blocks.back().window_obs.capacity() > 0 ||
          blocks.back().window_records.size() + obs > blocks.back().window_records.capacity()) {
        block& b = blocks.emplace_back();
        b.window_records.reserve(std::max(obs, block_obs));
        b.window_bases.reserve(std::max(obs, block_obs));
      }
      return blocks.back();
    }
    if (blocks.empty() || blocks.back().obs.size() + obs > blocks.back().obs.capacity() ||
        blocks.back().names.size() + name_bytes > blocks.back().names.capacity()) {
      block& b = blocks.emplace_back();
      b.obs.reserve(std::max(obs, block_obs));
      b.names.reserve(std::max(name_bytes, block_name_bytes));
    }
    return blocks.back();
  }
  size_t bytes() const {
    size_t n = positions.capacity() * sizeof(position);
    for (const block& b : blocks)
      n += b.obs.capacity() * sizeof(b.obs[0]) + b.names.capacity() + b.window_obs.capacity() * sizeof(uint32_t) +
           b.window_records.capacity() * sizeof(uint32_t) + b.window_bases.capacity();
    return n + records.capacity() * sizeof(record_event) + keys.capacity();
  }
};

// Keeps the records a range worker reads for the read window on the main
// thread, but those it need not see (window_needs). A record whose read an
// earlier record of the range keeps in the window (it waits for a point at or
// after this record's start, which the main thread reaches only after adding
// this record) is sent as that read's: the main thread then need not look
// its key up.
class range_records : public record_listener {
 public:
  range_records(range_result& out, const sam_hdr_t* hdr) : out_(out), hdr_(hdr) {}
  int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) override {
    if (!window_needs(b, held)) {
      ++out_.passed;
      return passed_over;
    }
    read_key_buffer buf;
    const std::string_view key = read_key(query_name(b), static_cast<uint64_t>(serial), buf);
    const uint64_t hash = read_table::key_hash(key);
    const record_reach reach = reach_of(b, end, held, hdr_);
    const auto at = static_cast<uint32_t>(out_.records.size());
    latest& last = find(hash, key);
    if (last.first != range_result::none && last.until >= point_of(b->core.tid, b->core.pos)) {
      out_.records.push_back({reach, last.first, range_result::same_read, b->core.flag});
      last.until = std::max(last.until, reach.until);
    } else {
      out_.add_key(reach, b->core.flag, key, hash);
      last.first = at;
      last.until = reach.until;
    }
    return at;
  }

 private:
  // The range's reads by key hash (its upper half kept, 16 bytes a read):
  // the first record sent as a read's, and the last point its records so
  // far wait for.
  struct latest {
    uint32_t tag = 0;  // hash >> 32
    uint32_t first = range_result::none;
    scan_point until = 0;
  };
  // The read of key and hash, or an empty place for it.
  latest& find(uint64_t hash, std::string_view key) {
    if ((used_ + 1) * 4 > reads_.size() * 3) grow();
    const size_t mask = reads_.size() - 1;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      latest& x = reads_[i];
      if (x.first == range_result::none) {
        ++used_;
        x.tag = tag;
        return x;
      }
      if (x.tag == tag && out_.key_of(out_.records[x.first]) == key) return x;
    }
  }
  void grow() {
    std::vector<latest> bigger(reads_.empty() ? 4096 : reads_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (const latest& x : reads_)
      if (x.first != range_result::none) {
        size_t i = out_.hash_of(out_.records[x.first]) & mask;
        while (bigger[i].first != range_result::none) i = (i + 1) & mask;
        bigger[i] = x;
      }
    reads_.swap(bigger);
  }

  range_result& out_;
  const sam_hdr_t* hdr_;
  std::vector<latest> reads_;
  size_t used_ = 0;
};

// One file as a range worker reads it: its own handle, header, index and read
// callback view.
struct worker_file {
  hts_file_ptr fp;
  sam_hdr_ptr hdr;
  hts_idx_ptr idx;
};

void open_worker_file(const pileup_config_t& conf, const std::string& name, const std::string& idx_name,
                      worker_file& wf) {
  wf.fp = open_alignment_file(name, conf, nullptr);
  wf.hdr = read_alignment_header(wf.fp.get(), name);
  wf.idx.reset(sam_index_load2(wf.fp.get(), name.c_str(), idx_name.c_str()));
  if (!wf.idx) throw_if_out_of_memory(errno);
  if (!wf.idx) fail(1, "[mpileup] cannot load the index %s of %s\n", idx_name.c_str(), name.c_str());
}

// Scans range r of the plan (job) through a worker's own handles into out:
// its positions, and the observations at them in file and pile-up order.
void scan_one_range(const pileup_config_t& conf, const std::vector<spans_t>& spans, const scan_range& job, size_t r,
                    std::vector<worker_file>& wf, std::vector<pileup_input_t>& inputs, uint64_t& unnamed,
                    std::vector<std::vector<bam_pileup1_t>>& entries, bool windowed, range_result& out) {
  const size_t n = inputs.size();
  range_records to_window(out, wf[0].hdr.get());
  // Serials of records without a name: apart from every other range's.
  unnamed = (static_cast<uint64_t>(r) + 1) << 40;
  std::vector<file_stream> files;
  files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Each record is counted by the range its start falls in; the ranges
    // before and after read some of the same records.
    inputs[i].count_from = job.beg == 0 ? std::numeric_limits<int64_t>::min() : job.beg;
    inputs[i].count_to = job.end;
    // Up to the chromosome's end or the last candidate, whichever is
    // further: a read that starts later counts for nothing here.
    const spans_t& sp = spans[static_cast<size_t>(job.tid)];
    const int64_t last = std::max<int64_t>(sam_hdr_tid2len(wf[i].hdr.get(), job.tid), sp.back().second) + 1;
    hts_itr_ptr itr(sam_itr_queryi(wf[i].idx.get(), job.tid, std::max<int64_t>(0, job.beg - 1), last));
    if (!itr) throw_if_out_of_memory(errno);
    if (!itr) fail(1, "[mpileup] cannot read %s through its index\n", inputs[i].name->c_str());
    inputs[i].read_through(std::move(itr));
    files.emplace_back(inputs[i], inputs, conf.max_depth, windowed ? &to_window : nullptr);
  }
  const int64_t from = job.beg == 0 ? 0 : first_clean(files, job.tid, job.beg, false);
  if (from > 0)
    for (file_stream& f : files) f.restart_limit(job.tid, from - 1);
  scan_positions(files, job.tid, spans[static_cast<size_t>(job.tid)], from, job.end, entries,
                 [&](int32_t, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp) {
                   size_t entries_here = 0, name_bytes = 0;
                   for (size_t i = 0; i < n; ++i)
                     for (int j = 0; j < n_plp[i]; ++j) {
                       ++entries_here;
                       name_bytes += plp[i][j].b->core.l_qname;
                     }
                   range_result::block& b = out.room_for(entries_here, name_bytes, windowed);
                   // (Every record number lies below out.records.size().)
                   const bool narrow = windowed && b.narrow();
                   const auto window_size = [&] { return narrow ? b.window_obs.size() : b.window_records.size(); };
                   const size_t first = windowed ? window_size() : b.obs.size();
                   for (size_t i = 0; i < n; ++i)
                     for (int j = 0; j < n_plp[i]; ++j)
                       if (const char base = entry_base(plp[i][j])) {
                         const auto record = static_cast<uint32_t>(plp[i][j].cd.i);
                         if (narrow) {
                           b.add_narrow(record, base);
                           continue;
                         }
                         if (windowed) {
                           b.window_records.push_back(record);
                           b.window_bases.push_back(base);
                           continue;
                         }
                         const std::string_view name = query_name(plp[i][j].b);
                         b.obs.push_back({entry_serial(plp[i][j]), static_cast<uint32_t>(b.names.size()),
                                          static_cast<uint16_t>(name.size()), plp[i][j].b->core.flag, base});
                         b.names += name;
                       }
                   const size_t count = (windowed ? window_size() : b.obs.size()) - first;
                   out.positions.push_back({pos, static_cast<uint32_t>(out.blocks.size() - 1),
                                            static_cast<uint32_t>(count), first, out.records.size()});
                 });
  for (pileup_input_t& in : inputs) in.read_whole();
}

// One scanning thread's own handles, opened at its first range, and the
// counts of the ranges it read, for sf's once the scan is over.
struct range_worker {
  std::vector<worker_file> wf;
  std::vector<pileup_input_t> inputs;
  std::vector<pileup_reads_t> counted;  // per file, the counts of the ranges read so far
  uint64_t unnamed = 0;                 // the serials of the inputs' records without a name
  std::vector<std::vector<bam_pileup1_t>> entries;
  std::exception_ptr open_failure;  // fails every range the thread takes
  bool opened = false;

  void open(const pileup_config_t& conf, const scan_files& sf, const std::vector<std::string>& index_names) {
    opened = true;
    const size_t n = sf.inputs.size();
    try {
      wf.resize(n);
      entries.resize(n);
      inputs.reserve(n);
      counted.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        open_worker_file(conf, *sf.inputs[i].name, index_names[i], wf[i]);
        inputs.emplace_back(*sf.inputs[i].name, wf[i].fp.get(), wf[i].hdr.get(), conf, sf.chr_of_tid, &unnamed);
        counted.emplace_back(conf.regions);
      }
    } catch (...) {
      open_failure = std::current_exception();
    }
  }

  // Scans range r into out; its counts join counted, since each range is a
  // reading of its own for the read callback.
  void scan(const pileup_config_t& conf, const std::vector<spans_t>& spans, const scan_range& job, size_t r,
            bool windowed, range_result& out) {
    if (open_failure) std::rethrow_exception(open_failure);
    std::exception_ptr failure;
    try {
      scan_one_range(conf, spans, job, r, wf, inputs, unnamed, entries, windowed, out);
    } catch (...) {
      for (pileup_input_t& in : inputs) in.read_whole();
      failure = std::current_exception();
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      counted[i].add_counts(inputs[i].reads);
      inputs[i].reads = pileup_reads_t(conf.regions);
    }
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace

std::vector<scan_range> plan_ranges(const std::vector<spans_t>& spans, int threads) {
  uint64_t total = 0;
  for (const spans_t& t : spans)
    for (const auto& sp : t) total += static_cast<uint64_t>(sp.second - sp.first);
  std::vector<scan_range> ranges;
  const uint64_t pieces = std::max(8 * static_cast<uint64_t>(threads), total / range_positions + 1);
  for (size_t tid = 0; tid < spans.size(); ++tid) {
    const spans_t& sp = spans[tid];
    if (sp.empty()) continue;
    // before[k]: the candidate positions ahead of span k.
    std::vector<uint64_t> before(sp.size() + 1, 0);
    for (size_t k = 0; k < sp.size(); ++k) before[k + 1] = before[k] + (sp[k].second - sp[k].first);
    const uint64_t here = before.back();
    const uint64_t step = std::max<uint64_t>(1, here * pieces / std::max<uint64_t>(total, 1));
    const uint64_t per = std::max<uint64_t>(1, here / step);
    ranges.push_back({static_cast<int32_t>(tid), 0, no_pos});
    // Each range but the last holds from half of per positions to per; it
    // ends after the span before the widest gap between candidates there
    // (where fewest reads reach past its end), or else at per.
    size_t k = 1;  // the first span whose start may begin the next range
    for (uint64_t first = 0; here - first > per;) {
      const uint64_t lo = first + std::max<uint64_t>(1, per / 2), hi = first + per;
      while (k < sp.size() && before[k] < lo) ++k;
      size_t best = 0;
      for (size_t j = k; j < sp.size() && before[j] <= hi; ++j)
        if (best == 0 || sp[j].first - sp[j - 1].second > sp[best].first - sp[best - 1].second) best = j;
      int64_t cut;
      if (best > 0) {
        first = before[best];
        cut = sp[best - 1].second;
      } else {
        first = hi;
        size_t at = k - 1;  // the span of the range's last position, hi - 1
        while (before[at + 1] < hi) ++at;
        cut = static_cast<int64_t>(sp[at].first + (hi - 1 - before[at])) + 1;
      }
      ranges.back().end = cut;
      ranges.push_back({static_cast<int32_t>(tid), cut, no_pos});
    }
  }
  return ranges;
}

void ranged_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                 const std::vector<std::string>& index_names, int threads, position_capture& capture) {
  const std::vector<scan_range> ranges = plan_ranges(spans, threads);
  read_window* const window = capture.window();
  // A thread takes the next range when it is the one to be counted next (so
  // that the scan always goes on), or when it lies at most
  // ranges_ahead_per_thread * threads past it and the scanned ones waiting
  // hold less than waiting_bytes_limit.
  const size_t n = static_cast<size_t>(threads);
  std::vector<range_worker> workers(n);
  std::vector<range_result> results(std::max<size_t>(ranges_ahead_per_thread * n, 1));
  ordered_work pool(static_cast<unsigned>(n), ranges.size(), {results.size(), 1, waiting_bytes_limit},
                    [&](uint64_t r, unsigned w) -> size_t {
                      range_worker& me = workers[w];
                      if (!me.opened) me.open(conf, sf, index_names);
                      range_result& out = results[r % results.size()];
                      me.scan(conf, spans, ranges[r], r, window != nullptr, out);
                      return out.bytes();
                    });
  pool.start();

  std::vector<position_capture::window_record> record_of;  // window slots and flags of a range's records
  std::vector<position_capture::window_base> seen;         // a position's observations, whole
  for (size_t r = 0; pool.take(r); ++r) {
    range_result& res = results[r % results.size()];
    const int32_t tid = ranges[r].tid;
    if (window && r > 0 && ranges[r - 1].tid != tid) window->advance(end_of_tid(ranges[r - 1].tid));
    size_t fed = 0;
    const auto feed = [&](size_t upto) {
      record_of.resize(res.records.size());
      for (; fed < upto; ++fed) {
        const range_result::record_event& e = res.records[fed];
        if (!e.at_key()) {
          const uint32_t slot = record_of[e.link].slot;
          window->add_to(slot, e.reach);
          record_of[fed] = {slot, e.flag};
          continue;
        }
        record_of[fed] = {window->add_record(res.key_of(e), res.hash_of(e), e.reach), e.flag};
      }
    };
    for (const range_result::position& p : res.positions) {
      const range_result::block& b = res.blocks[p.block];
      capture.progress(tid, p.pos);
      if (window) {
        feed(p.records_before);
        window->advance(point_of(tid, p.pos));
        seen.resize(p.count);
        for (uint32_t k = 0; k < p.count; ++k) seen[k] = b.window_base(p.first + k);
        capture.capture_slots(tid, p.pos, seen.data(), p.count, record_of.data());
      } else {
        capture.capture_bases(tid, p.pos, b.obs.data() + p.first, p.count, b.names.data());
      }
    }
    if (window) {
      feed(res.records.size());
      window->note_passed(res.passed);
      if (r + 1 == ranges.size()) window->advance(end_of_tid(tid));
    }
    res = range_result{};
    pool.release();
  }
  pool.finish();
  // What the facts and the pairing check count.
  for (const range_worker& me : workers)
    for (size_t i = 0; i < me.counted.size(); ++i) sf.inputs[i].reads.add_counts(me.counted[i]);
  capture.clear_progress();
}
}  // namespace corvex
