#include "stream_scan.hpp"

#include <htslib/hts_log.h>
#include <sys/stat.h>

#include <htslib/cram.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "capture.hpp"
#include "error.hpp"
#include "pileup.hpp"
#include "read_window.hpp"
#include "reads.hpp"

namespace corvex {

namespace {

int cigar_op(uint32_t c) { return static_cast<int>(c & BAM_CIGAR_MASK); }
int cigar_len(uint32_t c) { return static_cast<int>(c >> BAM_CIGAR_SHIFT); }
// M, = and X: a base on the reference.
bool base_op(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
// The operations the resolver stops at: bases, deletions, reference skips.
bool reference_op(int op) { return base_op(op) || op == BAM_CDEL || op == BAM_CREF_SKIP; }

}  // namespace

bool depth_limit::admit(int32_t tid, int64_t beg, int64_t end) {
  if (tid == tid_ && beg == pos_ && static_cast<int64_t>(ends_.size()) + 1 > max_depth_) return false;
  // A read of length 0 at the position the engine stands on is passed over.
  if (!(end > pos_ || tid > tid_)) return false;
  if (tid != tid_) {
    ends_.clear();
    tid_ = tid;
    pos_ = beg;
  } else if (beg > pos_) {
    // The engine steps to beg, letting go of every read that ends before it.
    while (!ends_.empty() && ends_.front() < beg) {
      std::pop_heap(ends_.begin(), ends_.end(), std::greater<>());
      ends_.pop_back();
    }
    pos_ = beg;
  }
  ends_.push_back(end);
  std::push_heap(ends_.begin(), ends_.end(), std::greater<>());
  return true;
}

void depth_limit::restart(int32_t tid, int64_t pos) {
  tid_ = tid;
  pos_ = pos;
  ends_.clear();
}

cigar_cursor::cigar_cursor(const bam1_t* b) : at_(b->core.pos) {
  const uint32_t* cigar = bam_get_cigar(b);
  const uint32_t n = b->core.n_cigar;
  if (n == 1) {
    if (base_op(cigar_op(cigar[0]))) k_ = 0, x_ = b->core.pos, y_ = 0;
    return;
  }
  x_ = b->core.pos;
  uint32_t k = 0;
  for (; k < n; ++k) {
    const int op = cigar_op(cigar[k]);
    if (reference_op(op)) break;
    if (op == BAM_CINS || op == BAM_CSOFT_CLIP) y_ += cigar_len(cigar[k]);
  }
  k_ = static_cast<int32_t>(k);
}

void cigar_cursor::entry(const bam1_t* b, int64_t pos, bam_pileup1_t& p) {
  const uint32_t* cigar = bam_get_cigar(b);
  const int32_t n = static_cast<int32_t>(b->core.n_cigar);
  if (k_ >= 0) {
    // The resolver leaves operation k_ at the first position after at_ that
    // lies past its end, and then moves one operation on.
    while (at_ < pos && k_ + 1 < n) {
      const int l = cigar_len(cigar[k_]);
      const int64_t leave = std::max(at_ + 1, x_ + l);
      if (leave > pos) break;
      int32_t k = k_ + 1;
      int64_t y = y_ + (base_op(cigar_op(cigar[k_])) ? l : 0);
      for (; k < n && !reference_op(cigar_op(cigar[k])); ++k)
        if (cigar_op(cigar[k]) == BAM_CINS || cigar_op(cigar[k]) == BAM_CSOFT_CLIP) y += cigar_len(cigar[k]);
      if (k >= n) break;  // no later operation (the engine never asks for one inside a read)
      k_ = k;
      x_ += l;
      y_ = y;
      at_ = leave;
    }
    at_ = pos;
  }
  // A read whose only operation is not a base has no current operation: the
  // engine then reads the word before the CIGAR, the tail of the query name.
  uint32_t word = 0;
  if (k_ >= 0)
    word = cigar[k_];
  else if (b->core.l_qname >= 4)
    std::memcpy(&word, b->data + b->core.l_qname - 4, sizeof word);
  const int op = cigar_op(word), l = cigar_len(word);
  p.is_del = p.is_refskip = 0;
  p.indel = 0;
  p.qpos = 0;
  if (x_ + l - 1 == pos && k_ + 1 < n) {  // the operation that follows this base
    const int op2 = cigar_op(cigar[k_ + 1]), l2 = cigar_len(cigar[k_ + 1]);
    if (op2 == BAM_CDEL) {
      p.indel = -l2;
    } else if (op2 == BAM_CINS) {
      p.indel = l2;
    } else if (op2 == BAM_CPAD && k_ + 2 < n) {
      int inserted = 0;
      for (int32_t k = k_ + 2; k < n; ++k) {
        const int o = cigar_op(cigar[k]);
        if (o == BAM_CINS)
          inserted += cigar_len(cigar[k]);
        else if (reference_op(o))
          break;
      }
      if (inserted > 0) p.indel = inserted;
    }
  }
  if (base_op(op)) {
    p.qpos = static_cast<int32_t>(y_ + (pos - x_));
  } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
    p.is_del = 1;
    p.qpos = static_cast<int32_t>(y_);
    p.is_refskip = op == BAM_CREF_SKIP;
  }
  p.is_head = pos == b->core.pos;
}

namespace {

// Told of every accepted record a scan reads past the depth limit, held or
// not, in reading order (a record named "*" only when held): record() returns
// what the entries of a held record carry in cd.i in place of serial, the
// number number_unnamed gave it.
class record_listener {
 public:
  virtual ~record_listener() = default;
  virtual int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) = 0;
};

// Hands the records a single-pass scan reads to the read window.
class window_records : public record_listener {
 public:
  window_records(read_window* window, const sam_hdr_t* hdr) : window_(window), hdr_(hdr) {}
  int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) override {
    read_key_buffer buf;
    const std::string_view key = read_key(query_name(b), static_cast<uint64_t>(serial), buf);
    return window_->add_record(key, reach_of(b, end, held, hdr_));
  }

 private:
  read_window* window_;
  const sam_hdr_t* hdr_;
};

struct held_read {
  bam1_ptr b;
  int64_t end;  // raw reference end: pos plus the CIGAR's reference length
  cigar_cursor cursor;
  bam_pileup_cd cd;  // the serial of a record without a name
};

// One input file of the streaming scan: the read filter, the depth limit, and
// the reads held on the chromosome being scanned, in the file's order.
class file_stream {
 public:
  file_stream(pileup_input_t& in, const std::vector<pileup_input_t>& all, int32_t max_depth,
              record_listener* listener = nullptr)
      : in_(in), all_(all), limit_(max_depth), listener_(listener), next_(new_record()) {}

  // Reads every accepted record that starts at or before (tid, pos) through
  // the depth limit; those held on tid that cover a position join held.
  void read_to(int32_t tid, int64_t pos) {
    while (fill()) {
      const bam1_core_t& c = next_->core;
      if (c.tid > tid || (c.tid == tid && c.pos > pos)) return;
      have_next_ = false;
      const int64_t end = c.pos + bam_cigar2rlen(static_cast<int>(c.n_cigar), bam_get_cigar(next_.get()));
      if (c.tid == tid) max_end_ = std::max(max_end_, end);
      const bool held_here = limit_.admit(c.tid, c.pos, end) && c.tid == tid && end > c.pos;
      bam_pileup_cd cd{};
      if (held_here) number_unnamed(&in_, next_.get(), &cd);  // as the engine numbers the records it holds
      if (listener_ && (held_here || query_name(next_.get()) != "*"))
        cd.i = listener_->record(next_.get(), end, held_here, cd.i);
      if (!held_here) continue;
      cigar_cursor cursor(next_.get());
      held.push_back(held_read{std::move(next_), end, cursor, cd});
      next_ = new_record();
    }
  }

  // Passes over every accepted record that starts at or before (tid, pos):
  // they belong to the range before this one.
  void skip_to(int32_t tid, int64_t pos) {
    while (fill()) {
      const bam1_core_t& c = next_->core;
      if (c.tid > tid || (c.tid == tid && c.pos > pos)) return;
      have_next_ = false;
      if (c.tid == tid)
        max_end_ = std::max(max_end_, c.pos + bam_cigar2rlen(static_cast<int>(c.n_cigar), bam_get_cigar(next_.get())));
    }
  }

  // The largest raw end among the records read on the chromosome so far.
  int64_t max_end() const { return max_end_; }
  // The depth limit as it stands when the engine has just reached pos on
  // tid with nothing held (the start of a range).
  void restart_limit(int32_t tid, int64_t pos) { limit_.restart(tid, pos); }

  // Lets go of the held reads that end at or before pos or lie on another
  // chromosome, keeping the others' order.
  void release(int32_t tid, int64_t pos) {
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].b->core.tid == tid && held[i].end > pos) {
        if (kept != i) held[kept] = std::move(held[i]);
        ++kept;
      } else {
        spare_.push_back(std::move(held[i].b));
      }
    }
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
  }

  // The start of the next accepted record when it lies on tid, else none.
  int64_t next_start(int32_t tid) {
    if (!fill() || next_->core.tid != tid) return std::numeric_limits<int64_t>::max();
    return next_->core.pos;
  }

  // Reads the rest of the file: a read error or an unsorted record there
  // fails the run as it would have on the way.
  void drain() {
    while (fill()) have_next_ = false;
  }

  std::vector<held_read> held;

 private:
  bam1_ptr new_record() {
    if (!spare_.empty()) {
      bam1_ptr b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    bam1_ptr b(bam_init1());
    if (!b) throw std::bad_alloc();
    return b;
  }
  // Whether next_ holds the file's next accepted record.
  bool fill() {
    if (have_next_) return true;
    if (at_end_) return false;
    const int ret = mplp_func(&in_, next_.get());
    if (ret >= 0) return have_next_ = true;
    if (ret < -1) scan_failure(all_);
    at_end_ = true;
    return false;
  }

  pileup_input_t& in_;
  const std::vector<pileup_input_t>& all_;
  depth_limit limit_;
  record_listener* listener_;
  std::vector<bam1_ptr> spare_;
  bam1_ptr next_;
  bool have_next_ = false, at_end_ = false;
  int64_t max_end_ = -1;
};

// Candidate positions as sorted, disjoint spans [first, second), 0-based (the
// region lists' 32-bit coordinates: a dense list has a span a site).
using spans_t = std::vector<std::pair<uint32_t, uint32_t>>;

// The candidate positions of one chromosome.
spans_t candidate_spans(const region_index_t& regions, uint32_t chr) {
  spans_t spans;
  if (chr >= regions.lists.size()) return spans;
  for (uint64_t iv : regions.lists[chr].intervals) {  // sorted by start
    const auto beg = static_cast<uint32_t>(iv >> 32), end = static_cast<uint32_t>(iv);
    if (end <= beg) continue;
    if (!spans.empty() && beg <= spans.back().second)
      spans.back().second = std::max(spans.back().second, end);
    else
      spans.emplace_back(beg, end);
  }
  return spans;
}

// A multi-region index iterator over a file's candidate spans (each record
// once, in file order), when the file has an index at least as new as itself
// and that index says the spans' records take less than half of the file's
// bytes; otherwise none, and the file is read whole.
struct index_jump {
  hts_idx_ptr idx;
  hts_itr_ptr itr;
};

index_jump plan_jump(const std::string& name, const std::string& idx_name, htsFile* fp, sam_hdr_t* hdr,
                     const std::vector<spans_t>& spans) {
  index_jump j;
  if (idx_name.empty()) return j;
  const htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);  // an index that cannot be used is simply not used
  errno = 0;
  j.idx.reset(sam_index_load2(fp, name.c_str(), idx_name.c_str()));
  hts_set_log_level(level);
  if (!j.idx) throw_if_out_of_memory(errno);
  if (!j.idx) return j;
  size_t n = 0;
  for (const auto& s : spans) n += !s.empty();
  if (n == 0) return {};
  auto* list = static_cast<hts_reglist_t*>(std::calloc(n, sizeof(hts_reglist_t)));
  if (!list) throw std::bad_alloc();
  size_t r = 0;
  for (size_t tid = 0; tid < spans.size(); ++tid) {
    if (spans[tid].empty()) continue;
    hts_reglist_t& reg = list[r++];
    reg.reg = sam_hdr_tid2name(hdr, static_cast<int>(tid));
    reg.tid = static_cast<int>(tid);
    reg.count = static_cast<uint32_t>(spans[tid].size());
    reg.intervals = static_cast<hts_pair_pos_t*>(std::malloc(reg.count * sizeof(hts_pair_pos_t)));
    if (!reg.intervals) {
      hts_reglist_free(list, static_cast<int>(n));
      throw std::bad_alloc();
    }
    for (uint32_t i = 0; i < reg.count; ++i) reg.intervals[i] = {spans[tid][i].first, spans[tid][i].second};
    reg.min_beg = spans[tid].front().first;
    reg.max_end = spans[tid].back().second;
  }
  hts_set_log_level(HTS_LOG_OFF);
  j.itr.reset(sam_itr_regions(j.idx.get(), hdr, list, static_cast<unsigned>(n)));  // owns list from here
  hts_set_log_level(level);
  if (!j.itr) return {};
  // What the index says the spans' records take, against the whole file:
  // the union of its chunks (those of different bins overlap), each with the
  // compressed block it ends in.
  const bool cram = j.itr->is_cram;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  for (int i = 0; i < j.itr->n_off; ++i) {
    const uint64_t u = j.itr->off[i].u, v = std::max(j.itr->off[i].u, j.itr->off[i].v);
    chunks.emplace_back(std::min(size, cram ? u : u >> 16), std::min(size, (cram ? v : v >> 16) + (cram ? 0 : 65536)));
  }
  std::sort(chunks.begin(), chunks.end());
  uint64_t bytes = 0, covered_to = 0;
  for (const auto& [u, v] : chunks) {
    const uint64_t from = std::max(u, covered_to);
    if (v > from) bytes += v - from;
    covered_to = std::max(covered_to, v);
  }
  if (bytes * 2 >= size) return {};
  return j;
}

constexpr int64_t no_pos = std::numeric_limits<int64_t>::max();

// The first position at or after from where no record of any file that starts
// before it reaches it (raw end at or past it): there the depth limit of every
// file holds nothing, so a scan may start afresh. Reads on up to that point,
// admitting the records (admit) or passing over them.
int64_t first_clean(std::vector<file_stream>& files, int32_t tid, int64_t from, bool admit) {
  for (;;) {
    int64_t next = no_pos, reach = -1;
    for (file_stream& f : files) {
      next = std::min(next, f.next_start(tid));
      reach = std::max(reach, f.max_end());
    }
    const int64_t clean = std::max(from, reach + 1);
    if (clean <= next) return clean;
    for (file_stream& f : files) admit ? f.read_to(tid, next) : f.skip_to(tid, next);
  }
}

// Scans the candidate positions of tid in [from, the first clean position at
// or after upto): every position some held read covers goes to sink with the
// entries of every file, in the engine's order.
template <class Sink>
void scan_positions(std::vector<file_stream>& files, int32_t tid, const spans_t& spans, int64_t from, int64_t upto,
                    std::vector<std::vector<bam_pileup1_t>>& entries, Sink&& sink) {
  const size_t n = files.size();
  std::vector<const bam_pileup1_t*> plp(n);
  std::vector<int> n_plp(n);
  int64_t stop = upto == no_pos ? no_pos : -1;  // the range's end, once known
  size_t s = 0;
  int64_t pos = from;
  while (s < spans.size()) {
    if (pos >= spans[s].second) {
      ++s;
      continue;
    }
    pos = std::max<int64_t>(pos, spans[s].first);
    if (pos >= upto && stop < 0) stop = first_clean(files, tid, upto, true);
    if (pos >= stop && stop >= 0) return;
    bool covered = false;
    for (file_stream& f : files) {
      f.read_to(tid, pos);
      f.release(tid, pos);
      for (const held_read& r : f.held) covered = covered || r.b->core.pos <= pos;
    }
    if (!covered) {  // on to the next read's start
      int64_t next = no_pos;
      for (file_stream& f : files) {
        next = std::min(next, f.next_start(tid));
        for (const held_read& r : f.held) next = std::min<int64_t>(next, r.b->core.pos);
      }
      if (next == no_pos) return;
      pos = std::max(pos + 1, next);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      entries[i].clear();
      for (held_read& r : files[i].held) {
        if (r.b->core.pos > pos) continue;  // read ahead while looking for the range's end
        bam_pileup1_t& e = entries[i].emplace_back();
        e.b = r.b.get();
        e.cd = r.cd;
        r.cursor.entry(r.b.get(), pos, e);
      }
      n_plp[i] = static_cast<int>(entries[i].size());
      plp[i] = entries[i].data();
    }
    sink(tid, pos, n_plp.data(), plp.data());
    ++pos;
  }
}

// The most candidate positions a range of a threaded scan holds; how many
// ranges may be scanned ahead of the one being counted, per thread; and the
// bytes that scanned ranges may hold while they wait to be counted, past
// which no thread starts another (but on the one to be counted next).
// Together they bound the memory of the read-ahead at any thread count.
constexpr uint64_t range_positions = 65536;
constexpr size_t ranges_ahead_per_thread = 2;
constexpr size_t waiting_bytes_limit = size_t{128} << 20;

// One piece of the scan for a range worker: candidate positions of tid from
// the first clean position at or after beg up to the first one at or after
// end (no_pos: the chromosome's end).
struct scan_range {
  int32_t tid;
  int64_t beg, end;
};

// What a range worker read, for the main thread to count in order: the
// observations and names of each position in one block, blocks of a fixed
// size (or a position's own, when larger). Fixed blocks keep the memory of
// ranges that come and go from growing by doubling, whose freed areas the
// allocator would hold on to.
struct range_result {
  static constexpr size_t block_obs = 2048, block_name_bytes = 65536;
  struct block {
    std::vector<position_capture::observed_base> obs;
    std::vector<position_capture::window_base> window_obs;  // in place of obs and names, with the read window
    std::string names;
  };
  struct position {
    int64_t pos;
    uint32_t block;
    uint32_t count;
    size_t first;            // of the block's obs
    size_t records_before;  // records read before it (with the read window)
  };
  // With the read window: each record the range read past the depth limit,
  // in reading order, its name in record_names; the observations then carry
  // the record's number here in place of their names.
  struct record_event {
    record_reach reach;
    uint64_t serial;  // of a record named "*"
    uint64_t hash;    // of its read key
    uint32_t name_at;
    uint16_t name_len;
    uint16_t flag;
  };
  std::vector<position> positions;
  std::vector<block> blocks;
  std::vector<record_event> records;
  std::string record_names;
  std::exception_ptr failure;
  bool done = false;
  bool abandoned = false;  // left unscanned once another range had failed

  // The block for a position of at most `obs` observations and `name_bytes`
  // bytes of names.
  block& room_for(size_t obs, size_t name_bytes, bool windowed) {
    if (windowed) {
      if (blocks.empty() || blocks.back().window_obs.size() + obs > blocks.back().window_obs.capacity())
        blocks.emplace_back().window_obs.reserve(std::max(obs, block_obs));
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
      n += b.obs.capacity() * sizeof(b.obs[0]) + b.window_obs.capacity() * sizeof(b.window_obs[0]) +
           b.names.capacity();
    return n + records.capacity() * sizeof(record_event) + record_names.capacity();
  }
};

// Keeps the records a range worker reads for the read window on the main
// thread.
class range_records : public record_listener {
 public:
  range_records(range_result& out, const sam_hdr_t* hdr) : out_(out), hdr_(hdr) {}
  int64_t record(const bam1_t* b, int64_t end, bool held, int64_t serial) override {
    const std::string_view name = query_name(b);
    read_key_buffer buf;
    const uint64_t hash = read_table::key_hash(read_key(name, static_cast<uint64_t>(serial), buf));
    out_.records.push_back(range_result::record_event{reach_of(b, end, held, hdr_), static_cast<uint64_t>(serial),
                                                      hash, static_cast<uint32_t>(out_.record_names.size()),
                                                      static_cast<uint16_t>(name.size()), b->core.flag});
    out_.record_names += name;
    return static_cast<int64_t>(out_.records.size() - 1);
  }

 private:
  range_result& out_;
  const sam_hdr_t* hdr_;
};

// The ranges of a threaded scan: each candidate chromosome cut into pieces
// holding about equal numbers of candidate positions, some for every thread,
// and none more than range_positions (what a range's result holds follows
// them).
std::vector<scan_range> plan_ranges(const std::vector<spans_t>& spans, int threads) {
  uint64_t total = 0;
  for (const spans_t& t : spans)
    for (const auto& sp : t) total += static_cast<uint64_t>(sp.second - sp.first);
  std::vector<scan_range> ranges;
  const uint64_t pieces = std::max(8 * static_cast<uint64_t>(threads), total / range_positions + 1);
  for (size_t tid = 0; tid < spans.size(); ++tid) {
    if (spans[tid].empty()) continue;
    uint64_t here = 0;
    for (const auto& sp : spans[tid]) here += static_cast<uint64_t>(sp.second - sp.first);
    const uint64_t step = std::max<uint64_t>(1, here * pieces / std::max<uint64_t>(total, 1));
    const uint64_t per = std::max<uint64_t>(1, here / step);
    std::vector<int64_t> cuts{0};
    uint64_t seen = 0;
    for (const auto& sp : spans[tid])
      for (int64_t p = sp.first; p < sp.second; ++p)
        if (++seen % per == 0 && seen < here) cuts.push_back(p + 1);
    for (size_t i = 0; i < cuts.size(); ++i)
      ranges.push_back({static_cast<int32_t>(tid), cuts[i], i + 1 < cuts.size() ? cuts[i + 1] : no_pos});
  }
  return ranges;
}

// One file as a range worker reads it: its own handle, header, index and read
// callback view.
struct worker_file {
  hts_file_ptr fp;
  sam_hdr_ptr hdr;
  hts_idx_ptr idx;
};

void open_worker_file(const pileup_config_t& conf, const std::string& name, const std::string& idx_name,
                      worker_file& wf) {
  wf.fp.reset(hts_open(name.c_str(), "rb"));
  if (!wf.fp) throw_if_out_of_memory(errno);
  if (!wf.fp) fail(1, "[mpileup] failed to open %s: %s\n", name.c_str(), std::strerror(errno ? errno : EINVAL));
  if (hts_get_format(wf.fp.get())->format == cram) hts_set_opt(wf.fp.get(), CRAM_OPT_REQUIRED_FIELDS, cram_fields(conf));
  if (conf.ref_path) hts_set_fai_filename(wf.fp.get(), conf.ref_path->c_str());
  wf.hdr.reset(sam_hdr_read(wf.fp.get()));
  if (!wf.hdr) throw_if_out_of_memory(errno);
  if (!wf.hdr) fail(1, "[mpileup] fail to read the header of %s\n", name.c_str());
  wf.idx.reset(sam_index_load2(wf.fp.get(), name.c_str(), idx_name.c_str()));
  if (!wf.idx) throw_if_out_of_memory(errno);
  if (!wf.idx) fail(1, "[mpileup] cannot load the index %s of %s\n", idx_name.c_str(), name.c_str());
}

// Scans range r of the plan (job) through a worker's own handles into out:
// its positions, and the observations at them in file and pile-up order.
void scan_one_range(const pileup_config_t& conf, const std::vector<spans_t>& spans, const scan_range& job, size_t r,
                    std::vector<worker_file>& wf, std::vector<pileup_input_t>& inputs,
                    std::vector<std::vector<bam_pileup1_t>>& entries, bool windowed, range_result& out) {
  const size_t n = inputs.size();
  range_records to_window(out, wf[0].hdr.get());
  // Serials of records without a name: apart from every other range's.
  uint64_t unnamed = (static_cast<uint64_t>(r) + 1) << 40;
  for (pileup_input_t& in : inputs) in.unnamed = &unnamed;
  std::vector<hts_itr_ptr> itrs(n);
  std::vector<file_stream> files;
  files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    inputs[i].last_tid = -1;
    inputs[i].last_pos = -1;
    // Each record is counted by the range its start falls in; the ranges
    // before and after read some of the same records.
    inputs[i].count_from = job.beg == 0 ? std::numeric_limits<int64_t>::min() : job.beg;
    inputs[i].count_to = job.end;
    // Up to the chromosome's end or the last candidate, whichever is
    // further: a read that starts later counts for nothing here.
    const spans_t& sp = spans[static_cast<size_t>(job.tid)];
    const int64_t last = std::max<int64_t>(sam_hdr_tid2len(wf[i].hdr.get(), job.tid), sp.back().second) + 1;
    itrs[i].reset(sam_itr_queryi(wf[i].idx.get(), job.tid, std::max<int64_t>(0, job.beg - 1), last));
    if (!itrs[i]) throw_if_out_of_memory(errno);
    if (!itrs[i]) fail(1, "[mpileup] cannot read %s through its index\n", inputs[i].name->c_str());
    inputs[i].iter = itrs[i].get();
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
                   const size_t first = windowed ? b.window_obs.size() : b.obs.size();
                   for (size_t i = 0; i < n; ++i)
                     for (int j = 0; j < n_plp[i]; ++j)
                       if (const char base = entry_base(plp[i][j])) {
                         if (windowed) {
                           b.window_obs.push_back({static_cast<uint32_t>(plp[i][j].cd.i), base});
                           continue;
                         }
                         const std::string_view name = query_name(plp[i][j].b);
                         b.obs.push_back({entry_serial(plp[i][j]), static_cast<uint32_t>(b.names.size()),
                                          static_cast<uint16_t>(name.size()), plp[i][j].b->core.flag, base});
                         b.names += name;
                       }
                   const size_t count = (windowed ? b.window_obs.size() : b.obs.size()) - first;
                   out.positions.push_back({pos, static_cast<uint32_t>(out.blocks.size() - 1),
                                            static_cast<uint32_t>(count), first, out.records.size()});
                 });
  for (pileup_input_t& in : inputs) in.iter = nullptr;
}

// The hand-over of ranges between the threads that scan them and the one
// that counts them in order: a scanning thread takes the next range when it
// is one of the `threads` from the one being counted on (so that these are
// always under way), or when it lies at most `ahead` ranges past it and the
// scanned ones waiting hold less than waiting_bytes_limit: the results
// waiting to be counted stay bounded.
class range_handover {
 public:
  range_handover(std::vector<range_result>& results, size_t threads, size_t ahead)
      : results_(results), threads_(threads), ahead_(ahead) {}

  // The next range for a scanning thread, or none once all are taken or the
  // scan stops. The range to be counted next is always within reach, so that
  // this never waits for itself.
  std::optional<size_t> take() {
    if (stop_) return std::nullopt;
    const size_t r = next_++;
    if (r >= results_.size()) return std::nullopt;
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] {
      return stop_ || r < counted_ + threads_ || (r < counted_ + ahead_ && waiting_bytes_ < waiting_bytes_limit);
    });
    if (stop_) {  // a range failed: the counting thread is on its way to it
      results_[r].abandoned = results_[r].done = true;
      ready_.notify_all();
      return std::nullopt;
    }
    return r;
  }
  // Hands over range r, scanned or failed.
  void done(size_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[r].done = true;
    waiting_bytes_ += results_[r].bytes();
    if (results_[r].failure) stop_ = true;
    ready_.notify_all();
    if (stop_) room_.notify_all();
  }
  // Waits for range r; then it may be counted.
  range_result& wait_for(size_t r) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return results_[r].done; });
    return results_[r];
  }
  // Range r has been counted, and its result of `bytes` emptied.
  void counted(size_t r, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counted_ = r + 1;
      waiting_bytes_ -= bytes;
    }
    room_.notify_all();
  }
  // Stops the scanning threads at their next range.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
  }
  // Runs f under the hand-over's lock.
  template <class F>
  void locked(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

 private:
  std::vector<range_result>& results_;
  const size_t threads_, ahead_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  size_t counted_ = 0;        // ranges counted (under mutex_)
  size_t waiting_bytes_ = 0;  // held by the scanned ranges not yet counted (under mutex_)
};

// Scans ranges on `threads` threads, each with its own handles, and counts
// their entries on this thread in range order: the same order, and so the
// same sums, as one pass.
void ranged_scan(const pileup_config_t& conf, scan_files& sf, const std::vector<spans_t>& spans,
                 const std::vector<std::string>& index_names, int threads, position_capture& capture) {
  const std::vector<scan_range> ranges = plan_ranges(spans, threads);
  std::vector<range_result> results(ranges.size());
  range_handover handover(results, static_cast<size_t>(threads), ranges_ahead_per_thread * static_cast<size_t>(threads));
  const size_t n = sf.inputs.size();
  read_window* const window = capture.window();

  auto work = [&]() {
    // Nothing may escape a thread: a failure before the first range (memory
    // too) fails every range the thread takes, so that the scan stops.
    std::vector<worker_file> wf;
    std::vector<pileup_input_t> inputs;
    std::vector<std::vector<bam_pileup1_t>> entries;
    std::exception_ptr open_failure;
    try {
      wf.resize(n);
      entries.resize(n);
      inputs.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        open_worker_file(conf, *sf.inputs[i].name, index_names[i], wf[i]);
        inputs.emplace_back(*sf.inputs[i].name, wf[i].fp.get(), wf[i].hdr.get(), conf, sf.chr_of_tid);
      }
    } catch (...) {
      open_failure = std::current_exception();
    }
    while (const std::optional<size_t> r = handover.take()) {
      range_result& out = results[*r];
      try {
        if (open_failure) std::rethrow_exception(open_failure);
        scan_one_range(conf, spans, ranges[*r], *r, wf, inputs, entries, window != nullptr, out);
      } catch (...) {
        for (pileup_input_t& in : inputs) in.iter = nullptr;
        out.failure = std::current_exception();
      }
      handover.done(*r);
    }
    // What the facts and the pairing check count.
    handover.locked([&] {
      for (size_t i = 0; i < inputs.size(); ++i) {
        sf.inputs[i].mapped += inputs[i].mapped;
        sf.inputs[i].paired += inputs[i].paired;
        sf.inputs[i].accepted += inputs[i].accepted;
        sf.inputs[i].supplementary += inputs[i].supplementary;
        for (int k = 0; k < skip_reasons; ++k) sf.inputs[i].skipped[k] += inputs[i].skipped[k];
      }
    });
  };

  std::vector<std::thread> pool;
  struct joiner {
    std::vector<std::thread>& threads;
    range_handover& handover;
    ~joiner() {
      handover.stop();
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{pool, handover};
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);

  std::vector<position_capture::window_record> record_of;  // window slots and flags of a range's records
  for (size_t r = 0; r < ranges.size(); ++r) {
    range_result& res = handover.wait_for(r);
    if (res.failure) std::rethrow_exception(res.failure);
    if (res.abandoned) continue;  // the range that failed comes later
    const int32_t tid = ranges[r].tid;
    if (window && r > 0 && ranges[r - 1].tid != tid) window->advance(end_of_tid(ranges[r - 1].tid));
    size_t fed = 0;
    const auto feed = [&](size_t upto) {
      record_of.resize(res.records.size());
      for (; fed < upto; ++fed) {
        const range_result::record_event& e = res.records[fed];
        read_key_buffer buf;
        const std::string_view key =
            read_key(std::string_view(res.record_names.data() + e.name_at, e.name_len), e.serial, buf);
        record_of[fed] = {window->add_record(key, e.hash, e.reach), e.flag};
      }
    };
    for (const range_result::position& p : res.positions) {
      const range_result::block& b = res.blocks[p.block];
      capture.progress(tid, p.pos);
      if (window) {
        feed(p.records_before);
        window->advance(point_of(tid, p.pos));
        capture.capture_slots(tid, p.pos, b.window_obs.data() + p.first, p.count, record_of.data());
      } else {
        capture.capture_bases(tid, p.pos, b.obs.data() + p.first, p.count, b.names.data());
      }
    }
    if (window) {
      feed(res.records.size());
      if (r + 1 == ranges.size()) window->advance(end_of_tid(tid));
    }
    const size_t bytes = res.bytes();
    res = range_result{};
    res.done = true;
    handover.counted(r, bytes);
  }
  capture.clear_progress();
}

}  // namespace

void stream_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<spans_t> spans(sf.chr_of_tid.size());
  for (size_t t = 0; t < spans.size(); ++t)
    if (sf.chr_of_tid[t] != no_id) spans[t] = candidate_spans(conf.regions, sf.chr_of_tid[t]);
  std::vector<index_jump> jumps(n);
  bool any_jump = false;
  // With -r the files are read over its regions already.
  const bool own_reading = std::none_of(sf.inputs.begin(), sf.inputs.end(), [](const pileup_input_t& in) {
    return in.iter != nullptr || in.nothing_to_read;
  });
  if (conf.index_jumps && own_reading)
    for (size_t i = 0; i < n; ++i) {
      jumps[i] = plan_jump(*sf.inputs[i].name, sf.index_names[i], sf.fps[i].get(), sf.headers[i].get(), spans);
      sf.inputs[i].iter = jumps[i].itr.get();
      any_jump = any_jump || jumps[i].itr;
    }
  // Threads and an index on every file, and the candidates not sparse: cut
  // the scan into ranges.
  sf.read_through_index = any_jump;
  if (conf.index_jumps && own_reading && conf.range_threads > 0 && !any_jump) {
    const std::vector<std::string>& index_names = sf.index_names;
    if (std::none_of(index_names.begin(), index_names.end(), [](const std::string& x) { return x.empty(); })) {
      if (std::getenv("CORVEX_TIMING"))
        warn("[timing] stream: %zu ranges on %d threads\n",
                     plan_ranges(spans, conf.range_threads).size(), conf.range_threads);
      sf.read_through_index = true;
      ranged_scan(conf, sf, spans, index_names, conf.range_threads, capture);
      return;
    }
  }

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
  capture.clear_progress();
  if (std::getenv("CORVEX_TIMING")) {
    uint64_t records = 0;
    size_t jumped = 0;
    for (const pileup_input_t& in : sf.inputs) {
      records += in.accepted;
      for (uint64_t k : in.skipped) records += k;
      jumped += in.iter != nullptr;
    }
    warn("[timing] stream: %llu records read, %zu of %zu files through their index\n",
                 static_cast<unsigned long long>(records), jumped, n);
  }
  for (pileup_input_t& in : sf.inputs) in.iter = nullptr;
}

}  // namespace corvex
