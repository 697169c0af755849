#include "bam_read_window.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "error.hpp"
#include "stats_pairs.hpp"

namespace corvex {

namespace {

constexpr uint32_t no_read = UINT32_MAX;
constexpr uint32_t no_slot = UINT32_MAX;

// The 64-bit key hashes of the reads handed over, in chunks as they come.
// A read handed over twice gives one hash twice: after the scan each chunk
// is cut in place into runs by the hash's top byte, and the runs of one byte
// from every chunk go into a small open-addressing set, where a hash already
// there tells. Both steps are shared out among threads.
class hash_log {
 public:
  void add(uint64_t h) {
    if (chunks_.empty() || chunks_.back().size() == chunk) chunks_.emplace_back().reserve(chunk);
    chunks_.back().push_back(h);
    ++size_;
  }
  // Whether some hash was added twice; on `threads` threads besides this one.
  bool any_twice(unsigned threads) {
    const size_t ways = size_t{threads} + 1;
    std::vector<runs_t> runs(chunks_.size());
    share_out(ways, chunks_.size(), [&](size_t c, size_t) { runs[c] = cut_by_top_byte(chunks_[c]); });
    size_t most = 0;  // hashes of one top byte, at most
    for (size_t b = 0; b < bytes_; ++b) {
      size_t n = 0;
      for (const runs_t& r : runs) n += r[b + 1] - r[b];
      most = std::max(most, n);
    }
    std::vector<std::vector<uint64_t>> sets(std::min(ways, bytes_), std::vector<uint64_t>(std::bit_ceil(2 * most + 2)));
    std::vector<char> twice(bytes_, 0);
    share_out(ways, bytes_, [&](size_t b, size_t t) { twice[b] = twice_in(b, runs, sets[t]) ? 1 : 0; });
    return std::find(twice.begin(), twice.end(), 1) != twice.end();
  }
  size_t size() const { return size_; }
  size_t bytes() const { return chunks_.size() * chunk * sizeof(uint64_t); }

 private:
  static constexpr size_t bytes_ = 256;  // values of a hash's top byte
  // Where the run of each top byte begins in a chunk, and the chunk's end.
  using runs_t = std::array<uint32_t, bytes_ + 1>;

  // Jobs [0, jobs) on `ways` threads (this one among them): job k on the
  // thread k % ways, told as its second argument.
  template <class Job>
  static void share_out(size_t ways, size_t jobs, Job&& job) {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < ways && t < jobs; ++t)
      pool.emplace_back([&job, t, ways, jobs] {
        for (size_t k = t; k < jobs; k += ways) job(k, t);
      });
    for (size_t k = 0; k < jobs; k += ways) job(k, 0);
  }

  // Puts the hashes of c in the order of their top bytes, in place.
  static runs_t cut_by_top_byte(std::vector<uint64_t>& c) {
    runs_t at{};
    for (const uint64_t h : c) ++at[(h >> 56) + 1];
    for (size_t b = 0; b < bytes_; ++b) at[b + 1] += at[b];
    runs_t next = at;  // the first place of each run not yet filled
    for (size_t b = 0; b < bytes_; ++b)
      while (next[b] < at[b + 1]) {
        const size_t d = c[next[b]] >> 56;
        if (d == b)
          ++next[b];
        else
          std::swap(c[next[b]], c[next[d]++]);
      }
    return at;
  }

  // Whether a hash of top byte b is in some run twice; set: room for twice
  // that many hashes and more, a power of two, 0 meaning empty.
  bool twice_in(size_t b, const std::vector<runs_t>& runs, std::vector<uint64_t>& set) const {
    std::fill(set.begin(), set.end(), 0);
    const size_t mask = set.size() - 1;
    bool zero = false;  // the hash 0, which a slot cannot hold
    for (size_t c = 0; c < chunks_.size(); ++c)
      for (uint32_t k = runs[c][b]; k < runs[c][b + 1]; ++k) {
        const uint64_t h = chunks_[c][k];
        if (h == 0) {
          if (zero) return true;
          zero = true;
          continue;
        }
        size_t i = h & mask;
        for (; set[i] != 0; i = (i + 1) & mask)
          if (set[i] == h) return true;
        set[i] = h;
      }
    return false;
  }

  static constexpr size_t chunk = size_t{1} << 16;
  std::vector<std::vector<uint64_t>> chunks_;
  size_t size_ = 0;
};

// The reads in flight by key: slots hold the upper half of the key hash and
// the entry number + 1, probed linearly; a removal shifts the slots after it
// back, so that no probe needs a tombstone.
class slot_index {
 public:
  template <class Same>
  uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return no_slot;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = tag & mask();; i = (i + 1) & mask()) {
      const uint64_t s = slots_[i];
      if (s == 0) return no_slot;
      if (static_cast<uint32_t>(s >> 32) == tag && same(static_cast<uint32_t>(s) - 1))
        return static_cast<uint32_t>(s) - 1;
    }
  }
  void insert(uint64_t hash, uint32_t entry) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const uint64_t s = (hash >> 32) << 32 | (uint64_t{entry} + 1);
    put(slots_, s);
    ++size_;
  }
  void erase(uint64_t hash, uint32_t entry) {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    size_t i = tag & mask();
    while (static_cast<uint32_t>(slots_[i]) != entry + 1) i = (i + 1) & mask();
    for (size_t j = i;;) {
      j = (j + 1) & mask();
      if (slots_[j] == 0) break;
      const size_t home = static_cast<uint32_t>(slots_[j] >> 32) & mask();
      // The slot at j may move back to i unless its home lies after i, up to j.
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = 0;
    --size_;
  }
  size_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }

 private:
  size_t mask() const { return slots_.size() - 1; }
  static void put(std::vector<uint64_t>& slots, uint64_t s) {
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<uint32_t>(s >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    for (const uint64_t s : slots_)
      if (s) put(bigger, s);
    slots_.swap(bigger);
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

// Items due at a point of the scan, taken out in the order of their points
// (a radix heap): every point put in is at or after the last one taken out,
// as the scan only moves on; one before it is due at once and is put in at
// it. A bucket holds the items whose points first differ from the last
// point taken out in one bit; only the lowest bucket not empty is ever
// sorted out again.
template <class Item>
class due_queue {
 public:
  void push(Item it) {
    it.point = std::max(it.point, last_);
    buckets_[bucket_of(it.point)].push_back(it);
    ++size_;
  }
  // Takes out every item due at or before point, in the order of their
  // points, handing each to take (which may push items due after point).
  template <class Take>
  void take_upto(uint64_t point, Take&& take) {
    while (size_ > 0) {
      if (buckets_[0].empty()) {
        size_t i = 1;
        while (buckets_[i].empty()) ++i;
        std::vector<Item>& b = buckets_[i];
        uint64_t least = b[0].point;
        for (const Item& it : b) least = std::min(least, it.point);
        if (least > point) return;
        last_ = least;
        for (const Item& it : b) buckets_[bucket_of(it.point)].push_back(it);
        b.clear();
      }
      if (last_ > point) return;
      // Every item of bucket 0 is due at last_; take pushes only later ones.
      std::vector<Item>& now = buckets_[0];
      size_ -= now.size();
      for (size_t k = 0; k < now.size(); ++k) take(now[k]);
      now.clear();
    }
  }
  size_t size() const { return size_; }
  void clear() {
    for (std::vector<Item>& b : buckets_) std::vector<Item>().swap(b);
    size_ = 0;
  }

 private:
  size_t bucket_of(uint64_t point) const {
    return point == last_ ? 0 : 64 - static_cast<size_t>(std::countl_zero(point ^ last_));
  }
  std::array<std::vector<Item>, 65> buckets_;
  uint64_t last_ = 0;
  size_t size_ = 0;
};

// Complete reads on their way to the pair stage, a batch at a time: on the
// calling thread, or on a thread of their own, which counts one batch while
// the scan fills the next (the pair stage is then never called from two
// threads, and reads reach it in the order they were completed).
class pair_handover {
 public:
  pair_handover(pair_stream& pairs, bool own_thread, bool timed) : pairs_(pairs), timed_(timed) {
    if (own_thread) thread_ = std::thread([this] { run(); });
  }
  ~pair_handover() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  pair_handover(const pair_handover&) = delete;
  pair_handover& operator=(const pair_handover&) = delete;

  void add(uint32_t r, char strand, std::span<const read_allele_t> obs) {
    if (!thread_.joinable()) return count_now(r, strand, obs);
    filling_.add(r, strand, obs);
    if (filling_.reads.size() >= batch_reads) submit();
  }
  // Every read added has reached the pair stage, which has been flushed.
  void drain() {
    if (!thread_.joinable()) {
      const auto t0 = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      if (unflushed_ > 0) count_now_flush();
      if (timed_) waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } else {
      submit();
      wait_idle();
    }
    pairs_.flush();
  }
  double seconds_waited() const { return waited_; }

 private:
  static constexpr size_t batch_reads = size_t{1} << 14;
  struct batch {
    std::vector<uint32_t> reads;  // creation numbers
    std::vector<char> strands;
    std::vector<uint32_t> ends;  // of each read's observations in obs
    std::vector<read_allele_t> obs;
    void add(uint32_t r, char strand, std::span<const read_allele_t> o) {
      reads.push_back(r);
      strands.push_back(strand);
      obs.insert(obs.end(), o.begin(), o.end());
      ends.push_back(static_cast<uint32_t>(obs.size()));
    }
    void clear() {
      reads.clear();
      strands.clear();
      ends.clear();
      obs.clear();
    }
  };

  // Without a thread of its own, each read goes to the pair stage as it
  // comes, flushed after as many reads as a batch holds, as a batch would be.
  void count_now(uint32_t r, char strand, std::span<const read_allele_t> obs) {
    const auto t0 = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    pairs_.add(r, strand, obs);
    if (++unflushed_ >= batch_reads) count_now_flush();
    if (timed_) waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  void count_now_flush() {
    pairs_.flush();
    unflushed_ = 0;
  }

  void count(batch& b) {
    for (size_t k = 0, first = 0; k < b.reads.size(); first = b.ends[k++])
      pairs_.add(b.reads[k], b.strands[k], std::span<const read_allele_t>(b.obs.data() + first, b.ends[k] - first));
    pairs_.flush();
    b.clear();
  }
  void submit() {
    if (filling_.reads.empty()) return;
    if (!thread_.joinable()) {
      const auto t0 = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      count(filling_);
      if (timed_) waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return;
    }
    wait_idle();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(filling_, counting_);
      busy_ = true;
    }
    wake_.notify_all();
  }
  // Waits for the batch being counted; rethrows its failure.
  void wait_idle() {
    if (!thread_.joinable()) return;
    const auto t0 = timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return !busy_; });
    if (timed_) waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return busy_ || stop_; });
      if (!busy_) return;
      lock.unlock();
      try {
        count(counting_);
      } catch (...) {
        counting_.clear();
        lock.lock();
        failure_ = std::current_exception();
        busy_ = false;
        wake_.notify_all();
        continue;
      }
      lock.lock();
      busy_ = false;
      wake_.notify_all();
    }
  }

  pair_stream& pairs_;
  const bool timed_;
  batch filling_, counting_;
  size_t unflushed_ = 0;  // reads counted at once since the last flush
  std::mutex mutex_;
  std::condition_variable wake_;
  bool busy_ = false, stop_ = false;  // under mutex_
  std::exception_ptr failure_;        // under mutex_
  double waited_ = 0;
  std::thread thread_;
};

// The SA tag of b, or null. Every SA:Z field holds the bytes "SAZ" (its tag
// and type): most records hold them nowhere, which 16 bytes at a time tell
// without walking their fields (a 'Z' at each place, after "SA"); a record
// that does is asked properly.
const uint8_t* sa_tag(const bam1_t* b) {
  const uint8_t* const aux = bam_get_aux(b);
  const uint8_t* const end = b->data + b->l_data;
  const uint8_t* p = aux + 2;  // where a 'Z' may stand
#ifdef __SSE2__
  const auto at = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const __m128i s = _mm_set1_epi8('S'), a = _mm_set1_epi8('A'), z = _mm_set1_epi8('Z');
  const auto hits_at = [&](const uint8_t* q) {
    return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(q), z), _mm_cmpeq_epi8(at(q - 1), a)),
                         _mm_cmpeq_epi8(at(q - 2), s));
  };
  const auto any_at = [&](const uint8_t* q) { return _mm_movemask_epi8(hits_at(q)) != 0; };
  if (end - p >= 16) {
    for (; end - p >= 32; p += 32)
      if (_mm_movemask_epi8(_mm_or_si128(hits_at(p), hits_at(p + 16))) != 0) return bam_aux_get(b, "SA");
    for (; end - p >= 16; p += 16)
      if (any_at(p)) return bam_aux_get(b, "SA");
    // The last bytes in one more step, over some looked at already.
    return p < end && any_at(end - 16) ? bam_aux_get(b, "SA") : nullptr;
  }
#endif
  for (; p < end; ++p)
    if (p[0] == 'Z' && p[-1] == 'A' && p[-2] == 'S') return bam_aux_get(b, "SA");
  return nullptr;
}

}  // namespace

record_reach reach_of(const bam1_t* b, int64_t end, bool held, const sam_hdr_t* hdr) {
  const bam1_core_t& c = b->core;
  record_reach x;
  x.own = held ? point_of(c.tid, end) : point_of(c.tid, c.pos);
  x.until = x.own;
  if (std::strcmp(bam_get_qname(b), "*") == 0) return x;
  if (scan_point mate = 0; mate_start(b, &mate)) x.until = std::max(x.until, mate);
  // SA:Z:chr,pos,strand,CIGAR,mapQ,NM; for each other alignment of the read
  if (const uint8_t* sa = sa_tag(b)) {
    const char* z = bam_aux2Z(sa);
    std::string name;
    while (z && *z) {
      const char* comma = std::strchr(z, ',');
      if (!comma) break;
      name.assign(z, comma);
      char* rest = nullptr;
      const long long pos = std::strtoll(comma + 1, &rest, 10);
      const int tid = sam_hdr_name2tid(const_cast<sam_hdr_t*>(hdr), name.c_str());
      if (tid >= 0 && pos >= 1 && rest != comma + 1) x.until = std::max(x.until, point_of(tid, pos - 1));
      z = std::strchr(comma, ';');
      if (z) ++z;
    }
  }
  return x;
}

bool mate_start(const bam1_t* b, scan_point* at) {
  const bam1_core_t& c = b->core;
  if (!(c.flag & BAM_FPAIRED) || (c.flag & BAM_FMUNMAP) || c.mtid < 0 || c.mpos < 0) return false;
  if (std::strcmp(bam_get_qname(b), "*") == 0) return false;
  *at = point_of(c.mtid, c.mpos);
  return true;
}

bool window_needs(const bam1_t* b, bool held) { return held || sa_tag(b) != nullptr; }

struct read_window::impl {
  impl(pair_stream& p, unsigned threads, bool timed) : helpers(threads), pairs(p, threads > 0, timed) {}

  struct entry {
    std::string key;
    uint64_t hash = 0;
    scan_point until = 0;  // complete once every record starting there has been read
    scan_point own = 0;    // the latest end of its held records (or start of one not held)
    uint32_t r = no_read;
    uint32_t gen = 0;  // tells a due item of an earlier read in this slot
    char strand = '+';
    bool live = false;
    bool queued = false;  // a due item of this read is waiting (at until, or before it)
    std::vector<read_allele_t> obs;
  };
  struct due_item {
    scan_point point;
    uint32_t slot, gen;
  };

  std::vector<entry> entries;
  std::vector<uint32_t> free;
  slot_index index;
  due_queue<due_item> due;
  hash_log completed;
  uint32_t next_r = 0;
  size_t live = 0;
  size_t live_bytes = 0;  // keys and observations of the reads in flight
  window_stats stats;
  unsigned helpers;     // threads besides the scan's that the window may use
  pair_handover pairs;  // last: it goes first, its thread with it

  uint32_t make(std::string_view key, uint64_t hash) {
    uint32_t slot;
    if (!free.empty()) {
      slot = free.back();
      free.pop_back();
    } else {
      if (entries.size() >= no_slot - 1) fail_table_full("reads");
      slot = static_cast<uint32_t>(entries.size());
      entries.emplace_back();
    }
    entry& e = entries[slot];
    e.key.assign(key);
    e.hash = hash;
    e.until = e.own = 0;
    e.r = no_read;
    e.live = true;
    e.queued = false;
    index.insert(hash, slot);
    ++live;
    live_bytes += key.size();
    if (live > stats.most_live) stats.most_live = live;
    return slot;
  }

  void note_bytes() {
    const size_t n = entries.capacity() * sizeof(entry) + free.capacity() * sizeof(uint32_t) + index.bytes() +
                     due.size() * sizeof(due_item) + live_bytes;
    if (n > stats.most_bytes) stats.most_bytes = n;
  }

  void complete(uint32_t slot) {
    entry& e = entries[slot];
    if (e.r != no_read) {
      completed.add(e.hash);
      if (e.obs.size() >= 2) {
        pairs.add(e.r, e.strand, e.obs);
        ++stats.handed;
      }
      if (e.until > e.own) {
        ++stats.waited;
        if (e.until >> 40 == e.own >> 40)
          stats.longest_wait = std::max<uint64_t>(stats.longest_wait, e.until - e.own);
        else
          ++stats.waited_elsewhere;
      }
    }
    index.erase(e.hash, slot);
    live_bytes -= e.key.size() + e.obs.size() * sizeof(read_allele_t);
    e.live = false;
    ++e.gen;
    e.obs.clear();
    free.push_back(slot);
    --live;
  }
};

read_window::read_window(pair_stream& pairs, unsigned threads, bool timed)
    : impl_(std::make_unique<impl>(pairs, threads, timed)) {}
read_window::~read_window() = default;

uint32_t read_window::add_record(std::string_view key, uint64_t hash, const record_reach& reach) {
  impl& m = *impl_;
  uint32_t slot = m.index.find(hash, [&](uint32_t s) { return m.entries[s].key == key; });
  if (slot == no_slot) slot = m.make(key, hash);
  add_to(slot, reach);
  return slot;
}

void read_window::add_to(uint32_t slot, const record_reach& reach) {
  impl& m = *impl_;
  impl::entry& e = m.entries[slot];
  e.own = std::max(e.own, reach.own);
  e.until = std::max(e.until, reach.until);
  // One item a read: one that comes due before its read's point is put back.
  if (!e.queued) {
    m.due.push(impl::due_item{e.until, slot, e.gen});
    e.queued = true;
  }
  if ((m.due.size() & 4095) == 0) m.note_bytes();
}

void read_window::observe(uint32_t slot, char strand, read_allele_t obs) {
  impl& m = *impl_;
  impl::entry& e = m.entries[slot];
  if (e.r == no_read) {
    if (m.next_r >= UINT32_MAX - 1) fail_table_full("reads");
    e.r = m.next_r++;
    e.strand = strand;
    ++m.stats.reads;
  }
  e.obs.push_back(obs);
  m.live_bytes += sizeof(read_allele_t);
}

void read_window::advance(scan_point point) {
  impl& m = *impl_;
  m.due.take_upto(point, [&](const impl::due_item& it) {
    const impl::entry& e = m.entries[it.slot];
    if (!e.live || e.gen != it.gen) return;
    if (e.until > point)
      m.due.push(impl::due_item{e.until, it.slot, it.gen});
    else
      m.complete(it.slot);
  });
}

void read_window::finish() {
  impl& m = *impl_;
  m.note_bytes();
  for (uint32_t slot = 0; slot < m.entries.size(); ++slot)
    if (m.entries[slot].live) m.complete(slot);
  m.due.clear();
  m.pairs.drain();
  m.stats.pair_seconds = m.pairs.seconds_waited();
  if (m.completed.any_twice(m.helpers)) throw window_overrun{};
  m.stats.completed_keys = m.completed.size();
  m.stats.completed_bytes = m.completed.bytes();
}

void read_window::note_passed(uint64_t n) { impl_->stats.passed += n; }

const window_stats& read_window::stats() const { return impl_->stats; }

}  // namespace corvex
