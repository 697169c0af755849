#include "stats_pairs.hpp"

#include <time.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "bases.hpp"
#include "error.hpp"
#include "key_order.hpp"
#include "message_limit.hpp"
#include "pair_places.hpp"
#include "progress.hpp"
#include "run_state.hpp"
#include "timing.hpp"

namespace corvex {

namespace {

uint64_t pair_hash(uint32_t coor1, uint32_t coor2) { return mix64(uint64_t{coor1} << 32 | coor2); }

// Reads copied out of the read table or handed over: each read's
// observations, one read after another, as a coordinate and a base (5 bytes
// an observation); the chromosome is the read's, but for a read whose
// observations lie on several, which keeps those of its observations apart.
struct flat_reads {
  struct read {
    uint32_t r;      // its creation number (its number in the read table)
    uint32_t first;  // its first observation in coor and base
    uint32_t part;   // the part of the pair table that holds all its pairs, or npos
    uint32_t chr;    // the chromosome of its observations; mixed: the first of theirs in chrs
    char strand;
    bool mixed;  // its observations lie on more than one chromosome
  };
  std::vector<read> reads;
  std::vector<uint32_t> coor;
  std::vector<char> base;
  std::vector<uint32_t> chrs;  // the chromosomes of the observations of the mixed reads, one read after another

  // The number of observations of read k.
  size_t count(size_t k) const { return (k + 1 < reads.size() ? reads[k + 1].first : coor.size()) - reads[k].first; }
  // The chromosome of observation a of read x.
  uint32_t chr_of(const read& x, size_t a) const { return x.mixed ? chrs[x.chr + a] : x.chr; }

  // Appends read r unless it has fewer than two observations (no pair), the
  // parts those of sss.
  void add(uint32_t r, char strand, std::span<const read_allele_t> alleles, const pair_table& sss) {
    if (alleles.size() < 2) return;
    const uint32_t chr = alleles[0].chr;
    uint32_t part = sss.part_of(chr, alleles[0].coor);
    bool mixed = false;
    for (const read_allele_t& o : alleles) {
      mixed = mixed || o.chr != chr;
      if (o.chr != chr || sss.part_of(o.chr, o.coor) != part) part = pair_table::npos;
    }
    reads.push_back(read{r, static_cast<uint32_t>(coor.size()), part, mixed ? static_cast<uint32_t>(chrs.size()) : chr,
                         strand, mixed});
    for (const read_allele_t& o : alleles) {
      coor.push_back(o.coor);
      base.push_back(o.base);
      if (mixed) chrs.push_back(o.chr);
    }
  }

  // Appends read k of `from`, its part as it stands.
  void append(const flat_reads& from, size_t k) {
    const read& x = from.reads[k];
    const size_t n = from.count(k);
    reads.push_back(read{x.r, static_cast<uint32_t>(coor.size()), x.part,
                         x.mixed ? static_cast<uint32_t>(chrs.size()) : x.chr, x.strand, x.mixed});
    coor.insert(coor.end(), from.coor.data() + x.first, from.coor.data() + x.first + n);
    base.insert(base.end(), from.base.data() + x.first, from.base.data() + x.first + n);
    if (x.mixed) chrs.insert(chrs.end(), from.chrs.data() + x.chr, from.chrs.data() + x.chr + n);
  }

  void clear() {
    reads.clear();
    coor.clear();
    base.clear();
    chrs.clear();
  }

  // Bytes held, the room to grow into too.
  size_t bytes_held() const {
    return reads.capacity() * sizeof(read) + coor.capacity() * sizeof(uint32_t) + base.capacity() +
           chrs.capacity() * sizeof(uint32_t);
  }

  // Replaces the contents with reads [from, to) of the table, the parts
  // those of sss.
  void take(const read_table& table, const pair_table& sss, uint32_t from, uint32_t to) {
    clear();
    table.visit_range(from, to, [&](uint32_t r, const read_t& x) { add(r, x.strand, x.alleles, sss); });
  }
};

// The CPU time of the calling thread.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reads visited per block of the pair stage: the workers meet after each,
// and its reads' memory is given back.
constexpr uint32_t pair_block_reads = 1u << 17;

// The pair updates of a read of n observations: one for every two.
uint64_t updates_of(size_t n) { return uint64_t{n} * (n - 1) / 2; }

// Each part of the pair table is filled by one worker, which meets every
// read of a block in the block's order. The parts cut each chromosome in 4 kb
// stretches dealt out among the workers, so that the reads of one block keep
// all of them busy. A new pair keeps the key of its first sight (the read's
// number and the pair's index in the read's loop), and a read met after one
// created after it (handed over late) lowers the keys of the pairs it meets:
// the keys then give the order over all parts, the same whatever the number
// of workers and the order of the reads. The reads of a block are first
// copied out of the read table (or handed over) into flat arrays, a share by
// each worker, so that the workers do not each walk the table.
class pair_counter {
 public:
  pair_counter(run_state& rs, uint32_t workers)
      : rs_(rs),
        workers_(workers),
        shares_{std::vector<flat_reads>(workers), std::vector<flat_reads>(workers)},
        state_(workers) {
    rs.sss.set_parts(static_cast<uint32_t>(rs.chroms.size()), workers);
  }
  ~pair_counter() { stop_threads(); }
  pair_counter(const pair_counter&) = delete;
  pair_counter& operator=(const pair_counter&) = delete;

  uint32_t workers() const { return workers_; }

  // Copies reads [first, last) of the read table, a share by each worker,
  // and meanwhile counts the pairs of the block copied before: once it
  // returns, the table's block may be given back. count_last() counts the
  // last block copied.
  void count_block(uint32_t first, uint32_t last) { copy_and_count(true, first, last); }
  void count_last() { copy_and_count(false, 0, 0); }

  // Counts the pairs of `round` (reads in any order of their numbers) that
  // fall in the parts of `worker`. Each worker meets the rounds in one order
  // at its own pace; calls for different workers may run at once.
  void count_round(uint32_t worker, const flat_reads& round) {
    const double start = thread_seconds();
    count_share(worker, round);
    state_[worker].busy += thread_seconds() - start;
  }

  // For the timing line: the pair updates counted and the CPU seconds the
  // workers spent on count_round, in all and of the busiest.
  void report_rounds() const {
    uint64_t updates = 0;
    double all = 0, busiest = 0;
    for (const worker_state& w : state_) updates += w.updates, all += w.busy, busiest = std::max(busiest, w.busy);
    warn("[timing] pair rounds: %llu pair updates, the workers busy %.3f s (%.1f ns an update), the busiest %.3f s\n",
         static_cast<unsigned long long>(updates), all, updates ? all * 1e9 / static_cast<double>(updates) : 0.0,
         busiest);
  }

  // The pair updates of the last block counted.
  uint64_t updates_counted() const {
    uint64_t n = 0;
    if (!counted_) return n;
    for (const flat_reads& share : *counted_)
      for (size_t k = 0; k < share.reads.size(); ++k) n += updates_of(share.count(k));
    return n;
  }

  // After the last block: the order over all parts, and the messages of the
  // sites that were not found.
  void finish(message_limit& missing) {
    for (worker_state& w : state_) w.places.clear();  // the numbers in the parts change
    {
      const stage_timer timer("pairs put in order of first sight", rs_.settings.timing);
      rs_.sss.order_by_first_sight(workers_);
    }
    for (const worker_state& w : state_)
      for (uint64_t k = 0; k < w.missing_sites; ++k) missing.warn("error:Can't find snv in ss!i\n");
  }

 private:
  // One step of the walk over the read table's blocks, on every worker:
  // each copies its share of the block [first, last) (copy) while all count
  // the block copied by the step before. A step's shares are counted the
  // next, so the copying of one block and the counting of the last overlap,
  // and the workers meet once a block.
  void copy_and_count(bool copy, uint32_t first, uint32_t last) {
    std::vector<flat_reads>& into = shares_[fill_];
    const std::vector<flat_reads>* counted = copied_ ? &shares_[fill_ ^ 1] : nullptr;
    if (!copy && !counted) return;
    run_workers([&](uint32_t worker) {
      if (copy) {
        const uint32_t per = (last - first + workers_ - 1) / workers_;
        const uint32_t from = std::min(last, first + worker * per), to = std::min(last, from + per);
        into[worker].take(rs_.reads, rs_.sss, from, to);
      }
      if (counted)
        for (const flat_reads& share : *counted) count_share(worker, share);
    });
    counted_ = counted;
    copied_ = copy;
    fill_ ^= 1;
  }

  // Runs step(worker) for every worker at once: worker 0 on the calling
  // thread, the others on threads started at the first step, which wait
  // for the next step between steps. Returns once every worker has
  // finished; a worker's failure is raised then (the first, by worker).
  template <class Step>
  void run_workers(Step&& step) {
    if (workers_ == 1) {
      step(0);
      return;
    }
    steps_.step = step;
    if (steps_.threads.empty()) start_threads();
    steps_.begin->arrive_and_wait();
    try {
      step(0);
    } catch (...) {
      steps_.failures[0] = std::current_exception();
    }
    steps_.end->arrive_and_wait();
    for (std::exception_ptr& f : steps_.failures)
      if (f) std::rethrow_exception(std::exchange(f, nullptr));
  }

  void start_threads() {
    steps_.failures.assign(workers_, nullptr);
    steps_.begin.emplace(workers_);
    steps_.end.emplace(workers_);
    for (uint32_t w = 1; w < workers_; ++w) {
      try {
        steps_.threads.emplace_back([this, w] {
          for (;;) {
            steps_.begin->arrive_and_wait();
            if (steps_.stop) return;
            try {
              steps_.step(w);
            } catch (...) {
              steps_.failures[w] = std::current_exception();
            }
            steps_.end->arrive_and_wait();
          }
        });
      } catch (...) {  // a thread that cannot start: those started are stopped, and the run ends
        for (uint32_t k = w; k < workers_; ++k) steps_.begin->arrive_and_drop();
        stop_threads();
        throw;
      }
    }
  }

  // Has the waiting threads return (they wait for a step only between steps).
  void stop_threads() {
    if (!steps_.begin) return;
    steps_.stop = true;
    steps_.begin->arrive_and_wait();
    steps_.threads.clear();
  }

  // The threads of run_workers and what they share.
  struct step_threads {
    std::function<void(uint32_t)> step;
    std::optional<std::barrier<>> begin, end;
    std::vector<std::exception_ptr> failures;  // by worker
    bool stop = false;
    std::vector<std::jthread> threads;  // last: they are joined first
  };

  // One pair of observations of a read, waiting in a batch to be counted.
  struct pair_update {
    uint32_t part, chr, coor1, coor2;
    uint32_t at;       // the pair's number in its part when the worker's places had it a few updates ahead, or none
    uint32_t r;        // the read's number
    uint32_t visited;  // the pair's index in the read's loop over two of its observations
    char base1, base2, strand;
    bool late;  // the read came after one created after it
  };
  // Pair updates gathered before they are counted: the place of each is asked
  // for a few updates ahead of its turn, and then, unless the worker's places
  // have it, its index slot.
  static constexpr size_t batch_updates = 512, ahead = 16;

  // What a worker keeps from round to round, on cache lines of its own: the
  // workers write theirs all the time.
  struct alignas(64) worker_state {
    uint64_t next = 0;  // one past the highest read number it has met: a read below it is late
    uint64_t missing_sites = 0;
    uint64_t updates = 0;  // the pair updates it has counted
    double busy = 0;       // CPU seconds in count_round
    std::vector<pair_update> batch;
    std::vector<uint32_t> owner;  // the parts of a read's observations
    pair_places places;           // the places of the pairs it met lately
  };

  // Only a late read can lower a first sight.
  void count_share(uint32_t worker, const flat_reads& share) {
    const pair_table& sss = rs_.sss;
    worker_state& state = state_[worker];
    std::vector<pair_update>& batch = state.batch;
    std::vector<uint32_t>& owner = state.owner;
    uint64_t next = state.next;
    batch.clear();
    for (size_t k = 0; k < share.reads.size(); ++k) {
      const flat_reads::read& read = share.reads[k];
      const bool late = read.r < next;
      next = std::max(next, uint64_t{read.r} + 1);
      const bool one_part = read.part != pair_table::npos;
      if (one_part && read.part % workers_ != worker) continue;
      const uint32_t* coor = share.coor.data() + read.first;
      const char* base = share.base.data() + read.first;
      const size_t count = share.count(k);
      // The part of each observation (that of a pair is its lower one's), for
      // a read whose pairs lie in several parts.
      if (!one_part) {
        owner.resize(count);
        bool mine = false;
        for (size_t a = 0; a < count; ++a) {
          const uint32_t part = sss.part_of(share.chr_of(read, a), coor[a]);
          owner[a] = part % workers_ == worker ? part : pair_table::npos;
          mine = mine || owner[a] != pair_table::npos;
        }
        if (!mine) continue;  // no pair of it in the worker's parts
      }
      uint64_t visited = 0;  // the pairs of the read met so far, in every part
      for (size_t a = 0; a < count; ++a)
        for (size_t b = a + 1; b < count; ++b, ++visited) {
          // Sites on two chromosomes make no pair.
          if (read.mixed && share.chr_of(read, b) != share.chr_of(read, a)) continue;
          // Equal coordinates put the later observation in the row.
          const size_t lo = coor[a] < coor[b] ? a : b, hi = lo == a ? b : a;
          const uint32_t part = one_part ? read.part : owner[lo];
          if (part == pair_table::npos) continue;  // another worker's
          // A read of more than 92,681 observations has more pairs than the
          // key tells apart: the last ones keep the order they were met in
          // within a part.
          batch.push_back(pair_update{part, share.chr_of(read, lo), coor[lo], coor[hi], pair_places::none, read.r,
                                      static_cast<uint32_t>(std::min<uint64_t>(visited, UINT32_MAX)), base[lo],
                                      base[hi], read.strand, late});
          if (batch.size() == batch_updates) count_batch(state, batch);
        }
    }
    count_batch(state, batch);
    state.next = next;
  }

  void count_batch(worker_state& state, std::vector<pair_update>& batch) {
    pair_table& sss = rs_.sss;
    pair_places& places = state.places;
    const size_t n = batch.size();
    // A pair the worker met lately is found in its places; the index slot
    // of any other is asked for.
    const auto look_ahead = [&](pair_update& u) {
      u.at = places.find(u.part, u.coor1, u.coor2);
      if (u.at == pair_places::none) sss.prefetch_in(u.part, u.coor1, u.coor2);
    };
    for (size_t i = 0; i < std::min(n, 2 * ahead); ++i)
      __builtin_prefetch(places.slot_address(batch[i].part, batch[i].coor1, batch[i].coor2));
    for (size_t i = 0; i < std::min(n, ahead); ++i) look_ahead(batch[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * ahead < n) {
        const pair_update& v = batch[i + 2 * ahead];
        __builtin_prefetch(places.slot_address(v.part, v.coor1, v.coor2));
      }
      if (i + ahead < n) look_ahead(batch[i + ahead]);
      const pair_update& u = batch[i];
      const uint32_t chr = u.chr;
      bool added = false;
      // (An update between may have met the pair since.)
      uint32_t at = u.at != pair_places::none ? u.at : places.find(u.part, u.coor1, u.coor2);
      if (at == pair_places::none) {
        at = sss.find_or_add_in(u.part, chr, u.coor1, u.coor2, &added);
        places.put(u.part, u.coor1, u.coor2, at);
      }
      sss.count_in(u.part, at, u.strand, u.base1, u.base2);
      const uint64_t key = uint64_t{u.r} << 32 | u.visited;
      if (added) {
        sss.set_first_sight(u.part, at, key);
        // The flags are looked up again when needed; here only a missing site is told.
        state.missing_sites += !rs_.snvs.lookup(chr, u.coor1);
        state.missing_sites += !rs_.snvs.lookup(chr, u.coor2);
      } else if (u.late) {
        sss.lower_first_sight(u.part, at, key, u.strand);
      }
    }
    state.updates += n;
    batch.clear();
  }

  run_state& rs_;
  uint32_t workers_;
  // The blocks' shares by worker: the one being filled (fill_) and the one
  // copied before, which the same step counts.
  std::vector<flat_reads> shares_[2];
  uint32_t fill_ = 0;
  bool copied_ = false;                               // shares_[fill_ ^ 1] holds a block not yet counted
  const std::vector<flat_reads>* counted_ = nullptr;  // the shares last counted
  std::vector<worker_state> state_;                   // by worker
  step_threads steps_;                                // last: its threads stop first
};

}  // namespace

int CX_joint_count(uint16_t joint[16], char base1, char base2) {
  const int32_t i = CX_base_index(base1), j = CX_base_index(base2);
  if (i < 0 || j < 0) return -1;
  const int cell = i * 4 + j;
  return ++joint[cell] == 0 ? cell : -1;
}

pair_table::pair_table() = default;
pair_table::~pair_table() = default;
pair_table::pair_table(pair_table&&) noexcept = default;
pair_table& pair_table::operator=(pair_table&&) noexcept = default;

uint32_t pair_table::find_on(const part_pairs& c, uint32_t coor1, uint32_t coor2) const {
  const uint32_t distance = distance_of(coor1, coor2);
  return c.index.find(pair_hash(coor1, coor2), [&](uint32_t at) { return c.is(at, coor1, coor2, distance); });
}

void pair_table::set_parts(uint32_t chromosomes, uint32_t ways) {
  ways_ = std::max<uint32_t>(ways, 1);
  parts_.clear();
  parts_.resize(size_t{chromosomes} * ways_);
}

pair_table::part_pairs* pair_table::part(uint32_t chr, uint32_t coor1) const {
  const size_t k = part_of(chr, coor1);
  return k < parts_.size() ? parts_[k].get() : nullptr;
}

pair_table::part_pairs& pair_table::make_part(uint32_t k, uint32_t chr) {
  if (k >= parts_.size()) parts_.resize(size_t{k} + 1);
  if (!parts_[k]) {
    parts_[k] = std::make_unique<part_pairs>();
    parts_[k]->chr = chr;
  }
  return *parts_[k];
}

uint32_t pair_table::find(uint32_t chr, uint32_t coor1, uint32_t coor2) const {
  const part_pairs* c = part(chr, coor1);
  if (!c) return npos;
  const uint32_t at = find_on(*c, coor1, coor2);
  return at == npos ? npos : index_of(*c, at);
}

uint32_t pair_table::find_or_add_in(uint32_t k, uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added) {
  part_pairs& c = make_part(k, chr);
  const uint32_t distance = distance_of(coor1, coor2);
  const auto same = [&](uint32_t at) { return c.is(at, coor1, coor2, distance); };
  const auto add = [&] {
    if (c.size == npos - 1) fail_table_full("site pairs");
    if (c.size % chunk_size == 0) c.chunks.push_back(std::make_unique<record_t[]>(chunk_size));
    const uint32_t at = c.size++;
    record_t& p = c.record(at);
    p.coor1 = coor1;
    p.bits = distance;
    if (distance == far) c.far_coor2.emplace_back(at, coor2);
    return at;
  };
  const auto hash_of = [&](uint32_t at) { return pair_hash(c.record(at).coor1, c.coor2(at)); };
  return c.index.find_or_add(pair_hash(coor1, coor2), same, add, hash_of, added);
}

void pair_table::append_order(uint32_t k, uint32_t n) {
  if (n > npos - 1 - size_) fail_table_full("site pairs");
  part_pairs& c = *parts_[k];
  if (runs_.empty() || runs_.back().part != k) {
    const uint32_t first = c.runs.empty() ? 0 : runs_[c.runs.back()].first + runs_[c.runs.back()].count;
    c.runs.push_back(static_cast<uint32_t>(runs_.size()));
    runs_.push_back(run{k, first, 0, size_});
  }
  runs_.back().count += n;
  size_ += n;
}

uint32_t pair_table::find_or_add(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added) {
  const uint32_t k = part_of(chr, coor1);
  const uint32_t at = find_or_add_in(k, chr, coor1, coor2, added);
  if (*added) append_order(k, 1);
  return index_of(*parts_[k], at);
}

// The runs of a part number its pairs in order: the last run that
// starts at or before `at` holds it.
uint32_t pair_table::index_of(const part_pairs& c, uint32_t at) const {
  const auto r =
      std::upper_bound(c.runs.begin(), c.runs.end(), at, [&](uint32_t x, uint32_t k) { return x < runs_[k].first; });
  const run& in = runs_[*(r - 1)];
  return in.start + (at - in.first);
}

std::pair<uint32_t, uint32_t> pair_table::place_of(uint32_t i) const {
  const auto r = std::upper_bound(runs_.begin(), runs_.end(), i, [](uint32_t x, const run& k) { return x < k.start; });
  const run& in = *(r - 1);
  return {in.part, in.first + (i - in.start)};
}

std::vector<pair_table::run>::const_iterator pair_table::run_of(uint32_t i) const {
  return std::upper_bound(runs_.begin(), runs_.end(), i, [](uint32_t x, const run& k) { return x < k.start; }) - 1;
}

// A part's records are visited in order: those of a chunk are all visited
// once its last one is.
void pair_table::release(uint32_t to) {
  for (; released_runs_ < runs_.size() && runs_[released_runs_].start < to; ++released_runs_) {
    const run& r = runs_[released_runs_];
    part_pairs& c = *parts_[r.part];
    const uint32_t done = r.first + std::min(r.count, to - r.start);
    for (uint32_t k = done / chunk_size; k > 0 && c.chunks[k - 1]; --k) c.chunks[k - 1].reset();
    if (to - r.start < r.count) break;
  }
}

pair_t pair_table::operator[](uint32_t i) const {
  const auto [k, at] = place_of(i);
  const part_pairs& c = *parts_[k];
  return pair_t{c.record(at).coor1, c.coor2(at), c.chr};
}

void pair_table::count(uint32_t i, char strand, char base1, char base2) {
  const auto [k, at] = place_of(i);
  count_into(*parts_[k], at, strand, base1, base2);
}

void pair_table::prefetch_in(uint32_t k, uint32_t coor1, uint32_t coor2) const {
  if (k < parts_.size() && parts_[k]) parts_[k]->index.prefetch(pair_hash(coor1, coor2));
}

void pair_table::count_in(uint32_t k, uint32_t at, char strand, char base1, char base2) {
  count_into(*parts_[k], at, strand, base1, base2);
}

namespace {

uint32_t wide_number(const uint16_t count[2]) { return uint32_t{count[0]} | uint32_t{count[1]} << 16; }

}  // namespace

// Moves the inline cells of p into full tables of their own.
void pair_table::widen(part_pairs& c, record_t& p) {
  if (c.wide.size() >= UINT32_MAX) fail_table_full("site pairs");
  wide_t& w = c.wide.emplace_back();
  for (uint8_t k = 0; k < p.used(); ++k) w.joint[p.cell(k) >> 4][p.cell(k) & 15] = p.count[k];
  const auto n = static_cast<uint32_t>(c.wide.size() - 1);
  p.set_used(wide);
  p.count[0] = static_cast<uint16_t>(n);
  p.count[1] = static_cast<uint16_t>(n >> 16);
}

void pair_table::count_into(part_pairs& c, uint32_t at, char strand, char base1, char base2) {
  record_t& p = c.record(at);
  int k = 0;
  while (k < 2 && p.strand[k] != 0 && p.strand[k] != strand) ++k;
  const int32_t row = CX_base_index(base1), col = CX_base_index(base2);
  if (k == 2) {  // a third strand byte: kept aside at full width
    p.set_more();
    std::vector<pair_counts_t>& more = c.more[at];
    pair_counts_t* t = nullptr;
    for (auto& m : more)
      if (m.strand == strand) t = &m;
    if (!t) {
      t = &more.emplace_back();
      t->strand = strand;
    }
    if (row >= 0 && col >= 0) ++t->joint[row * 4 + col];
    return;
  }
  p.strand[k] = strand;
  if (row < 0 || col < 0) return;
  const auto id = static_cast<uint8_t>(k * 16 + row * 4 + col);
  const uint8_t used = p.used();
  if (used != wide) {
    uint8_t e = 0;
    while (e < used && p.cell(e) != id) ++e;
    if (e < used && p.count[e] < UINT16_MAX) {
      ++p.count[e];
      return;
    }
    if (e == used && e < inline_cells) {
      p.set_cell(e, id);
      p.count[e] = 1;
      p.set_used(static_cast<uint8_t>(used + 1));
      return;
    }
    widen(c, p);
  }
  uint32_t& n = c.wide[wide_number(p.count)].joint[k][id & 15];
  if (n == UINT32_MAX) fail_table_full("joint counts");
  ++n;
}

void pair_table::counts_on(const part_pairs& c, uint32_t at, std::vector<pair_counts_t>& out) {
  const record_t& p = c.record(at);
  for (int k = 0; k < 2 && p.strand[k] != 0; ++k) {
    pair_counts_t& t = out.emplace_back();
    t.strand = p.strand[k];
    if (p.used() == wide) {
      const wide_t& w = c.wide[wide_number(p.count)];
      for (int cell = 0; cell < 16; ++cell) t.joint[cell] = w.joint[k][cell];
    } else {
      for (uint8_t e = 0; e < p.used(); ++e)
        if (p.cell(e) >> 4 == k) t.joint[p.cell(e) & 15] = p.count[e];
    }
  }
  if (p.more()) {
    const auto& more = c.more.at(at);
    out.insert(out.end(), more.begin(), more.end());
  }
}

void pair_table::counts(uint32_t i, std::vector<pair_counts_t>& out) const {
  const auto [k, at] = place_of(i);
  counts_on(*parts_[k], at, out);
}

void pair_table::rewrite(part_pairs& c, uint32_t at, const std::vector<pair_counts_t>& tables) {
  record_t& p = c.record(at);
  const bool was_wide = p.used() == wide;
  const uint32_t number = was_wide ? wide_number(p.count) : 0;
  record_t q{};
  q.coor1 = p.coor1;
  q.bits = p.distance();
  const size_t in_record = std::min<size_t>(tables.size(), 2);
  bool fits = !was_wide;
  for (size_t k = 0; k < in_record; ++k) {
    q.strand[k] = tables[k].strand;
    for (uint8_t cell = 0; cell < 16 && fits; ++cell) {
      const uint32_t n = tables[k].joint[cell];
      if (n == 0) continue;
      const uint8_t used = q.used();
      if (used == inline_cells || n > UINT16_MAX) {
        fits = false;
        break;
      }
      q.set_cell(used, static_cast<uint8_t>(k * 16 + cell));
      q.count[used] = static_cast<uint16_t>(n);
      q.set_used(static_cast<uint8_t>(used + 1));
    }
  }
  if (!fits) {
    // Once kept aside, a pair's counts stay aside.
    if (!was_wide) {
      q.set_used(0);
      widen(c, q);
    } else {
      q.set_used(wide);
      q.count[0] = static_cast<uint16_t>(number);
      q.count[1] = static_cast<uint16_t>(number >> 16);
    }
    wide_t& w = c.wide[wide_number(q.count)];
    w = wide_t{};
    for (size_t k = 0; k < in_record; ++k)
      for (int cell = 0; cell < 16; ++cell) w.joint[k][cell] = tables[k].joint[cell];
  }
  c.more.erase(at);
  if (tables.size() > 2) {
    q.set_more();
    c.more[at].assign(tables.begin() + 2, tables.end());
  }
  p = q;
}

namespace {

// A key of `width` bytes at p, low byte first.
uint32_t load_key(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t b = 0; b < width; ++b) v |= uint32_t{p[b]} << (8 * b);
  return v;
}
void store_key(uint8_t* p, size_t width, uint32_t v) {
  for (size_t b = 0; b < width; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace

uint32_t pair_table::sight_keys::value_of(uint64_t key, uint32_t first_read, const layout& l) {
  const uint64_t read = key >> 32, loop = key & UINT32_MAX;
  const size_t read_bits = 8 * l.width - l.loop_bits;
  if (read >= first_read && read - first_read < (uint64_t{1} << read_bits) - 1 && loop < (uint64_t{1} << l.loop_bits))
    return static_cast<uint32_t>((read - first_read) << l.loop_bits | loop);
  return l.aside;
}

void pair_table::sight_keys::widen(chunk& c) {
  auto bytes = std::make_unique<uint8_t[]>(chunk_size * four.width);
  for (size_t i = 0; i < chunk_size; ++i) {
    const uint32_t v = load_key(c.bytes.get() + i * three.width, three.width);
    store_key(
        bytes.get() + i * four.width, four.width,
        v == three.aside ? four.aside : (v >> three.loop_bits) << four.loop_bits | (v & ((1u << three.loop_bits) - 1)));
  }
  c.bytes = std::move(bytes);
  c.in_four = true;
}

uint64_t pair_table::sight_keys::get(uint32_t at) const {
  const chunk& c = chunks_[at / chunk_size];
  const layout& l = c.shape();
  const uint32_t v = load_key(c.bytes.get() + (at % chunk_size) * l.width, l.width);
  if (v == l.aside) return aside_.at(at);
  return uint64_t{c.first_read + (v >> l.loop_bits)} << 32 | (v & ((1u << l.loop_bits) - 1));
}

void pair_table::sight_keys::set(uint32_t at, uint64_t key) {
  const size_t k = at / chunk_size;
  while (k >= chunks_.size()) {
    chunk& c = chunks_.emplace_back();
    c.bytes = std::make_unique<uint8_t[]>(chunk_size * three.width);
    c.first_read = static_cast<uint32_t>(key >> 32);
  }
  chunk& c = chunks_[k];
  uint32_t v = value_of(key, c.first_read, c.shape());
  if (!c.in_four && v == three.aside && value_of(key, c.first_read, four) != four.aside) {
    widen(c);
    v = value_of(key, c.first_read, four);
  }
  const layout& l = c.shape();
  uint8_t* p = c.bytes.get() + (at % chunk_size) * l.width;
  if (load_key(p, l.width) == l.aside) aside_.erase(at);
  if (v == l.aside) aside_[at] = key;
  store_key(p, l.width, v);
}

size_t pair_table::sight_keys::bytes_held() const {
  size_t n = chunks_.capacity() * sizeof(chunk) + aside_.size() * 32;
  for (const chunk& c : chunks_)
    if (c.bytes) n += chunk_size * c.shape().width;
  return n;
}

void pair_table::set_first_sight(uint32_t k, uint32_t at, uint64_t key) { parts_[k]->sights.set(at, key); }

void pair_table::lower_first_sight(uint32_t k, uint32_t at, uint64_t key, char strand) {
  part_pairs& c = *parts_[k];
  if (key >= c.sight(at)) return;
  c.sights.set(at, key);
  // The strands of a pair come in the order of their first sights: this one
  // is now the first of all.
  if (c.record(at).strand[0] == strand) return;
  std::vector<pair_counts_t> tables;
  counts_on(c, at, tables);
  const auto it =
      std::find_if(tables.begin(), tables.end(), [&](const pair_counts_t& t) { return t.strand == strand; });
  std::rotate(tables.begin(), it, it + 1);
  rewrite(c, at, tables);
}

// The pairs of a part met only in order have increasing keys along it; the
// few others (added by a late read, or lowered by one) belong a little before
// their places. Each such pair and the pairs it belongs before make a stretch
// (stretches that meet make one); sorting each stretch in place puts the part
// in order, and the pairs between stretches stay where they are. Where the
// stretches cover much of the part (reads handed over far out of order), the
// part is copied anew instead, the pairs out of order merged in on the way.
// The order is that of the key, then pairs in increasing order of key before
// the others, then place. The groups are cut in the walk over the keys when no
// pair is out of order, else in a second walk.
void pair_table::sort_by_first_sight(part_pairs& c, uint32_t part, std::vector<sight_group>& groups) {
  const uint32_t n = c.size;
  const size_t first_group = groups.size();
  const auto cut = [&](uint32_t at, uint64_t key) {
    if (groups.size() > first_group && groups.back().first >> 32 == key >> 32) {
      groups.back().last = key;
      ++groups.back().count;
    } else {
      groups.push_back(sight_group{key, key, part, at, 1});
    }
  };
  // (key, place) of the pairs below a key before them, by place.
  std::vector<std::pair<uint64_t, uint32_t>> moved;
  uint64_t top = 0;
  for (uint32_t at = 0; at < n; ++at) {
    const uint64_t key = c.sight(at);
    if (at == 0 || key >= top) {
      top = key;
      if (moved.empty()) cut(at, key);
    } else {
      moved.emplace_back(key, at);
    }
  }
  if (moved.empty()) return;
  groups.resize(first_group);
  // The stretches: a pair out of order reaches back over the pairs in order
  // of a higher key, and over a stretch it meets.
  std::vector<stretch> stretches;
  uint64_t reach = 0;  // pairs in the stretches
  for (const auto& [key, at] : moved) {
    uint32_t from = at;
    while (from > 0) {
      if (!stretches.empty() && stretches.back().to == from - 1) {
        from = stretches.back().from;
        reach -= stretches.back().to - stretches.back().from + 1;
        stretches.pop_back();
      } else if (c.sight(from - 1) > key) {
        --from;
      } else {
        break;
      }
    }
    stretches.push_back(stretch{from, at});
    reach += at - from + 1;
  }
  // Gives the index, the third strands and the far pairs their new places.
  const auto renumber = [&](auto&& now) {
    c.index.renumber(now);
    if (!c.more.empty()) {
      decltype(c.more) more;
      for (auto& [old, tables] : c.more) more.emplace(now(old), std::move(tables));
      c.more.swap(more);
    }
    for (auto& [place, coor2] : c.far_coor2) place = now(place);
    std::sort(c.far_coor2.begin(), c.far_coor2.end());
  };
  if (reach > n / 16) {
    const std::vector<uint32_t> now = copy_by_first_sight(c, moved);
    renumber([&](uint32_t e) { return now[e]; });
    for (uint32_t at = 0; at < n; ++at) cut(at, c.sight(at));
    return;
  }
  const std::vector<std::pair<uint32_t, uint32_t>> changes = sort_stretches(c, moved, stretches);
  std::vector<bool> changed(n);
  for (const auto& [from, to] : changes) changed[from] = true;
  renumber([&](uint32_t e) {
    if (!changed[e]) return e;
    return std::lower_bound(changes.begin(), changes.end(), std::pair<uint32_t, uint32_t>{e, 0})->second;
  });
  for (uint32_t at = 0; at < n; ++at) cut(at, c.sight(at));
}

// Each stretch sorted on its own, its records and keys put back in order.
std::vector<std::pair<uint32_t, uint32_t>> pair_table::sort_stretches(
    part_pairs& c, const std::vector<std::pair<uint64_t, uint32_t>>& moved, const std::vector<stretch>& stretches) {
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  struct entry {
    uint64_t key;
    bool out_of_order;
    uint32_t at;
    bool operator<(const entry& o) const {
      return key != o.key ? key < o.key : out_of_order != o.out_of_order ? o.out_of_order : at < o.at;
    }
  };
  std::vector<entry> entries;
  std::vector<record_t> records;
  size_t next_moved = 0;
  for (const stretch& s : stretches) {
    entries.clear();
    records.clear();
    for (uint32_t at = s.from; at <= s.to; ++at) {
      const bool out_of_order = next_moved < moved.size() && moved[next_moved].second == at;
      entries.push_back(entry{out_of_order ? moved[next_moved++].first : c.sight(at), out_of_order, at});
      records.push_back(c.record(at));
    }
    std::sort(entries.begin(), entries.end());
    for (uint32_t k = 0; k < entries.size(); ++k) {
      const uint32_t to = s.from + k, from = entries[k].at;
      if (from == to) continue;
      c.record(to) = records[from - s.from];
      c.sights.set(to, entries[k].key);
      changes.emplace_back(from, to);
    }
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

// The records copied into their new places one after another, the way memory
// is fastest to walk; an old chunk whose records have all been copied takes
// new ones, so few chunks are held twice at any time.
std::vector<uint32_t> pair_table::copy_by_first_sight(part_pairs& c,
                                                      std::vector<std::pair<uint64_t, uint32_t>>& moved) {
  const uint32_t n = c.size;
  std::vector<uint32_t> out(moved.size());  // the places of the pairs out of order, by place
  for (size_t k = 0; k < moved.size(); ++k) out[k] = moved[k].second;
  std::stable_sort(moved.begin(), moved.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const size_t nchunks = c.chunks.size();
  std::vector<uint32_t> left(nchunks, chunk_size);
  left[(n - 1) / chunk_size] = n - (n - 1) / chunk_size * chunk_size;
  decltype(c.chunks) chunks(nchunks), free_chunks;
  sight_keys sights;
  std::vector<uint32_t> now(n);
  // The next pair in order (at, its key), past those out of order (out[gone..]).
  uint32_t at = 0;
  size_t gone = 0, m = 0;
  uint64_t at_key = 0;
  const auto next_kept = [&] {
    while (gone < out.size() && out[gone] == at) ++at, ++gone;
    if (at < n) at_key = c.sight(at);
  };
  next_kept();
  for (uint32_t j = 0; j < n; ++j) {
    if (j % chunk_size == 0) {
      if (free_chunks.empty()) {
        chunks[j / chunk_size] = std::make_unique_for_overwrite<record_t[]>(chunk_size);
      } else {
        chunks[j / chunk_size] = std::move(free_chunks.back());
        free_chunks.pop_back();
      }
    }
    // A pair in order goes before one out of order of the same key.
    const bool kept = at < n && (m == moved.size() || at_key <= moved[m].first);
    const uint32_t from = kept ? at : moved[m].second;
    const uint64_t key = kept ? at_key : moved[m].first;
    now[from] = j;
    chunks[j / chunk_size][j % chunk_size] = c.record(from);
    sights.set(j, key);
    if (--left[from / chunk_size] == 0) {
      free_chunks.push_back(std::move(c.chunks[from / chunk_size]));
      c.sights.release(from / chunk_size);
    }
    if (kept) {
      ++at;
      next_kept();
    } else {
      ++m;
    }
  }
  c.chunks.swap(chunks);
  c.sights = std::move(sights);
  return now;
}

namespace {

// Runs fn(t) for t in [0, threads) on threads of its own (on the caller's
// thread for one); throws the first failure.
template <class Fn>
void run_on_threads(uint32_t threads, Fn&& fn) {
  if (threads <= 1) {
    fn(0u);
    return;
  }
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> pool;
    for (uint32_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        try {
          fn(t);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
  }
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace

void pair_table::order_by_first_sight(uint32_t threads) {
  using group = sight_group;
  const auto before = [](const group& x, const group& y) {
    return x.first != y.first ? x.first < y.first : x.part != y.part ? x.part < y.part : x.at < y.at;
  };
  std::vector<uint32_t> keyed;
  for (uint32_t k = 0; k < parts_.size(); ++k)
    if (parts_[k] && !parts_[k]->sights.empty()) keyed.push_back(k);
  threads = static_cast<uint32_t>(std::clamp<size_t>(threads, 1, std::max<size_t>(keyed.size(), 1)));
  // Each part's groups, in order.
  std::vector<std::vector<group>> lists(keyed.size());
  run_on_threads(threads, [&](uint32_t t) {
    for (size_t i = t; i < keyed.size(); i += threads) sort_by_first_sight(*parts_[keyed[i]], keyed[i], lists[i]);
  });
  // The read numbers cut into a range a thread: each range's groups gathered
  // from every part and sorted. All groups of a read fall in one range.
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (const auto& list : lists)
    if (!list.empty()) {
      lowest = std::min(lowest, list.front().first >> 32);
      highest = std::max(highest, list.back().first >> 32);
    }
  std::vector<std::vector<group>> ranges(threads);
  if (lowest <= highest)
    run_on_threads(threads, [&](uint32_t t) {
      const uint64_t span = highest - lowest + 1;
      const uint64_t from = (lowest + span * t / threads) << 32, to = (lowest + span * (t + 1) / threads) << 32;
      const auto below = [](const group& g, uint64_t key) { return g.first < key; };
      for (const auto& list : lists) {
        const auto first = t == 0 ? list.begin() : std::lower_bound(list.begin(), list.end(), from, below);
        const auto last = t + 1 == threads ? list.end() : std::lower_bound(list.begin(), list.end(), to, below);
        ranges[t].insert(ranges[t].end(), first, last);
      }
      std::sort(ranges[t].begin(), ranges[t].end(), before);
    });
  decltype(lists)().swap(lists);
  // The groups of a read with pairs in several parts may interleave: those
  // are cut into single pairs and put in order one by one.
  std::vector<group> singles;
  for (const std::vector<group>& groups : ranges)
    for (size_t i = 0, j; i < groups.size(); i = j) {
      bool interleaved = false;
      for (j = i + 1; j < groups.size() && groups[j].first >> 32 == groups[i].first >> 32; ++j)
        interleaved = interleaved || groups[j].first < groups[j - 1].last;
      if (!interleaved) {
        for (size_t g = i; g < j; ++g) append_order(groups[g].part, groups[g].count);
        continue;
      }
      singles.clear();
      for (size_t g = i; g < j; ++g)
        for (uint32_t at = groups[g].at; at < groups[g].at + groups[g].count; ++at) {
          const uint64_t key = parts_[groups[g].part]->sight(at);
          singles.push_back(group{key, key, groups[g].part, at, 1});
        }
      std::sort(singles.begin(), singles.end(), before);
      for (const group& one : singles) append_order(one.part, 1);
    }
  run_on_threads(threads, [&](uint32_t t) {
    for (size_t i = t; i < keyed.size(); i += threads) parts_[keyed[i]]->sights = sight_keys{};
  });
}

size_t pair_table::bytes_held() const {
  size_t n = runs_.capacity() * sizeof(run) + parts_.capacity() * sizeof(parts_[0]);
  for (const auto& c : parts_)
    if (c)
      n += sizeof(part_pairs) + c->chunks.size() * chunk_size * sizeof(record_t) + c->index.bytes_held() +
           c->wide.size() * sizeof(wide_t) + c->far_coor2.capacity() * sizeof(c->far_coor2[0]) +
           c->runs.capacity() * sizeof(uint32_t) + c->sights.bytes_held();
  return n;
}

std::pair<int32_t, int32_t> pair_site_flags(const run_state& rs, const pair_t& p) {
  const site_t* s1 = rs.snvs.lookup(p.chr, p.coor1);
  const site_t* s2 = rs.snvs.lookup(p.chr, p.coor2);
  return {s1 ? s1->ifsnp : 0, s2 ? s2->ifsnp : 0};
}

void CX_ss_count(run_state& rs) {
  const stage_timer timer("CX_ss_count", rs.settings.timing);
  message_limit missing("error:Can't find snv in ss!i");
  rs.facts.cross_chromosome_reads = rs.reads.cross_chromosome();
  if (rs.settings.timing) {
    const size_t observations = rs.reads.observations(), bytes = rs.reads.bytes_held();
    warn("[timing] reads: %zu records, %zu observations in %zu bytes (%.1f bytes per observation)\n", rs.reads.size(),
         observations, bytes, observations ? static_cast<double>(bytes) / static_cast<double>(observations) : 0.0);
  }
  // The calling thread counts too, beside the threads asked for, as in the
  // reading of jsam input.
  pair_counter counter(rs, rs.settings.threads > 0 ? pair_workers(rs) + 1 : 1);
  // Dense lists make this stage long: on a terminal a line shows how far it is.
  progress_line progress(stderr);
  uint64_t updates = 0, done = 0;
  if (progress.enabled()) rs.reads.visit([&](const read_t& r) { updates += updates_of(r.alleles.size()); });
  rs.reads.drain_blocks(pair_block_reads, [&](uint32_t first, uint32_t last) {
    counter.count_block(first, last);
    if (!progress.enabled()) return;
    done += counter.updates_counted();
    if (progress.due()) progress.draw_pair_updates(done, updates);
  });
  counter.count_last();
  if (progress.enabled()) {
    done += counter.updates_counted();
    if (progress.due()) progress.draw_pair_updates(done, updates);
  }
  if (rs.settings.timing) warn("[timing] pairs counted by %u worker(s)\n", counter.workers());
  counter.finish(missing);
  if (rs.settings.timing) warn("[timing] pairs: %zu in %zu bytes\n", rs.sss.size(), rs.sss.bytes_held());
}

uint32_t pair_workers(const run_state& rs) { return static_cast<uint32_t>(std::clamp(rs.settings.threads, 1, 256)); }

namespace {

// Rounds that may be counted at once: a worker may run so many rounds ahead
// of the slowest; and of them, those that may whatever the bytes they hold
// (fewer leave the workers of a heavy stage waiting for the slowest of them
// at every round: every 3rd exonic base of the benchmark sample at -@ 8, 36 s
// with one, 26 s with four).
constexpr uint32_t rounds_in_flight = 8, rounds_past_bound = 4;

// Rounds of reads counted on the workers, each worker going through them in
// the order given at its own pace: one that meets a busy stretch of its parts
// catches up later while the others go on, up to `depth` rounds ahead (the
// rounds of a stretch of the genome load the parts unevenly, a whole run
// evenly), and while the rounds being counted hold at most `bytes` (four
// rounds at least). A round is given back once every worker has counted it,
// its buffers kept for the next rounds while those and the rounds being
// counted hold at most `bytes`. Without threads of its own (none asked for,
// or none to spare), give() counts the round for every worker in turn.
// Threads: one caller.
class round_pool {
 public:
  round_pool(pair_counter& counter, bool threaded, uint32_t depth, size_t bytes)
      : counter_(counter), ring_(depth), held_(depth), bound_(bytes) {
    if (!threaded) return;
    done_.assign(counter.workers(), 0);
    try {
      for (uint32_t w = 0; w < counter.workers(); ++w) threads_.emplace_back([this, w] { run(w); });
    } catch (const std::system_error&) {  // no threads to spare: the rounds are counted by give()
      stop();
      threads_.clear();
      done_.clear();
    }
  }
  ~round_pool() { stop(); }
  round_pool(const round_pool&) = delete;
  round_pool& operator=(const round_pool&) = delete;

  // Hands the reads over to the workers as a round, waiting while `depth`
  // rounds are being counted or while they and this one would hold more
  // than `bytes`, and leaves in `reads` the emptied buffers of a round
  // counted before (none at first), so that the rounds reuse the same few
  // buffers; throws the failure of a round counted before, if any.
  void give(flat_reads& reads) {
    if (threads_.empty()) {
      for (uint32_t w = 0; w < counter_.workers(); ++w) counter_.count_round(w, reads);
      reads.clear();
      return;
    }
    const size_t bytes = reads.bytes_held();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto room = [&] {
      return failure_ || (given_ - counted_ < ring_.size() &&
                          (given_ - counted_ < rounds_past_bound || in_flight_ + bytes <= bound_));
    };
    if (!room()) {
      ++waits_;
      room_.wait(lock, room);
    }
    if (failure_) std::rethrow_exception(failure_);
    const size_t slot = given_ % ring_.size();
    std::swap(ring_[slot], reads);
    held_[slot] = bytes;
    in_flight_ += bytes;
    most_ = std::max(most_, in_flight_);
    largest_ = std::max(largest_, bytes);
    most_rounds_ = std::max<size_t>(most_rounds_, given_ + 1 - counted_);
    if (!spares_.empty()) {
      std::swap(reads, spares_.back());
      spares_.pop_back();
      spare_bytes_ -= reads.bytes_held();
    }
    reads.clear();
    ++given_;
    work_.notify_all();
  }

  // Waits until every round given has been counted; throws the failure of
  // one, if any.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return failure_ || counted_ == given_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  // Gives back the buffers kept for rounds to come, once none will be given.
  void release() {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    spares_ = {};
    spare_bytes_ = 0;
  }

  // The most bytes the rounds being counted held at once, and how many
  // rounds waited for room.
  pair_backlog backlog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {most_, largest_, most_rounds_, waits_};
  }

 private:
  void run(uint32_t worker) {
    for (uint64_t k = 0;; ++k) {
      const flat_reads* round;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || k < given_; });
        if (stopping_) return;
        round = &ring_[k % ring_.size()];  // not written again until every worker has counted it
      }
      try {
        counter_.count_round(worker, *round);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stopping_ = true;
        work_.notify_all();
        room_.notify_all();
        return;
      }
      std::vector<flat_reads> dropped;  // given back once the lock is
      std::lock_guard<std::mutex> lock(mutex_);
      done_[worker] = k + 1;
      const uint64_t all = *std::min_element(done_.begin(), done_.end());
      if (all == counted_) continue;
      for (; counted_ < all; ++counted_) {
        const size_t slot = counted_ % ring_.size();
        in_flight_ -= held_[slot];
        if (in_flight_ + spare_bytes_ + held_[slot] <= bound_) {
          spare_bytes_ += held_[slot];
          spares_.push_back(std::move(ring_[slot]));
        } else {
          dropped.push_back(std::move(ring_[slot]));
        }
      }
      room_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::jthread& t : threads_)
      if (t.joinable()) t.join();
  }

  pair_counter& counter_;
  std::vector<flat_reads> ring_;      // round k at k % depth while being counted
  std::vector<size_t> held_;          // by slot of ring_: the bytes its round held when given
  std::vector<flat_reads> spares_;    // the buffers of rounds counted, for the next rounds given
  std::vector<uint64_t> done_;        // by worker: the rounds it has counted
  uint64_t given_ = 0, counted_ = 0;  // rounds given; rounds every worker has counted
  const size_t bound_;
  size_t in_flight_ = 0, spare_bytes_ = 0;  // bytes of the rounds being counted; of spares_
  size_t most_ = 0, largest_ = 0;           // the most in_flight_ has been; the largest round
  size_t most_rounds_ = 0;                  // the most rounds being counted at once
  uint64_t waits_ = 0;                      // rounds given that waited for room
  bool stopping_ = false;
  std::exception_ptr failure_;  // of the first round that failed; the workers then stop
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::vector<std::jthread> threads_;
};

}  // namespace

// Reads come roughly in creation order: those waiting are put in order
// before they are counted, and the newest eighth of them waits for the next
// round, so that only reads far behind the others are met late. A round is
// counted on the workers while the next ones gather (at -@ 0 at once, on the
// caller's thread); the counting reads the site table's index and writes the
// pair table alone.
struct pair_stream::impl {
  impl(run_state& state, uint32_t workers, uint32_t reads, size_t backlog)
      : rs(state),
        counter(state, workers),
        round(reads),
        backlog_bytes(backlog),
        pool(counter, state.settings.threads > 0, rounds_in_flight, backlog) {}

  // Counts the waiting reads, all of them or all but the newest eighth, and
  // returns before they are counted when the workers have room for them.
  void count(bool all) {
    const auto r = [&](uint32_t k) { return waiting.reads[k].r; };
    order_by_key(static_cast<uint32_t>(waiting.reads.size()), r, order, order_room);
    const size_t now = all ? order.size() : order.size() - order.size() / 8;
    for (size_t k = 0; k < order.size(); ++k) (k < now ? next : later).append(waiting, order[k]);
    // The reads left go back to the start of waiting, so that `later` keeps
    // the buffers of an eighth of a round, not of a whole one.
    waiting.clear();
    for (size_t k = 0; k < later.reads.size(); ++k) waiting.append(later, k);
    later.clear();
    pool.give(next);
  }

  // After the last round: the buffers of the rounds are given back before
  // the pair table is put in order.
  void release() {
    pool.release();
    waiting = {};
    next = {};
    later = {};
    order = {};
    order_room = {};
  }

  run_state& rs;
  pair_counter counter;
  uint32_t round;        // reads that flush() waits for
  size_t backlog_bytes;  // the most the rounds being counted may hold
  flat_reads waiting;    // handed over, not yet counted
  // The buffers of count(), kept from round to round: the order of the
  // waiting reads, the round being gathered, the reads left for the next.
  std::vector<uint32_t> order;
  std::vector<uint64_t> order_room;
  flat_reads next, later;
  uint64_t cross_chromosome = 0;
  round_pool pool;  // last: its workers stop before the rest goes
};

pair_stream::pair_stream(run_state& rs, uint32_t workers, uint32_t round, size_t backlog_bytes)
    : impl_(std::make_unique<impl>(rs, workers, std::max<uint32_t>(round, 1), backlog_bytes)) {}
pair_stream::~pair_stream() = default;

void pair_stream::add(uint32_t r, char strand, std::span<const read_allele_t> alleles) {
  impl& m = *impl_;
  for (const read_allele_t& o : alleles)
    if (o.chr != alleles[0].chr) {
      ++m.cross_chromosome;
      break;
    }
  m.waiting.add(r, strand, alleles, m.rs.sss);
  if (m.waiting.reads.size() >= pair_block_reads) m.count(false);
}

void pair_stream::flush() {
  if (impl_->waiting.reads.size() >= impl_->round) impl_->count(false);
}

pair_backlog pair_stream::backlog() const { return impl_->pool.backlog(); }

size_t pair_stream::bytes_held() const {
  impl_->pool.wait();
  return impl_->waiting.bytes_held() + impl_->rs.sss.bytes_held();
}

void pair_stream::finish() {
  impl& m = *impl_;
  const stage_timer timer("CX_ss_count", m.rs.settings.timing);
  message_limit missing("error:Can't find snv in ss!i");
  m.rs.facts.cross_chromosome_reads = m.cross_chromosome;
  if (!m.waiting.reads.empty()) m.count(true);
  m.release();
  if (m.rs.settings.timing) {
    warn("[timing] pairs counted by %u worker(s)\n", m.counter.workers());
    m.counter.report_rounds();
    const pair_backlog b = m.pool.backlog();
    warn("[timing] pair backlog: at most %zu bytes in rounds being counted (bound %zu), %llu rounds waited for room\n",
         b.most_bytes, m.backlog_bytes, static_cast<unsigned long long>(b.waits));
  }
  m.counter.finish(missing);
  if (m.rs.settings.timing) warn("[timing] pairs: %zu in %zu bytes\n", m.rs.sss.size(), m.rs.sss.bytes_held());
}

void write_pair_dump(const run_state& rs, const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) fail(1, "error:can't write the pair dump %s\n", path.c_str());
  dump_pairs(rs, out);
  if (std::fclose(out) != 0) fail(1, "error:can't write the pair dump %s\n", path.c_str());
}

void dump_pairs(const run_state& rs, FILE* out) {
  std::vector<pair_counts_t> tables;
  for (uint32_t i = 0; i < rs.sss.size(); ++i) {
    const pair_t p = rs.sss[i];
    const auto [ifsnp1, ifsnp2] = pair_site_flags(rs, p);
    tables.clear();
    rs.sss.counts(i, tables);
    for (const pair_counts_t& t : tables) {
      std::fprintf(out, "%s\t%u\t%u\t%d\t%d\t%c", rs.chroms.name(p.chr).c_str(), p.coor1, p.coor2, ifsnp1, ifsnp2,
                   t.strand);
      for (uint32_t c : t.joint) std::fprintf(out, "\t%u", c);
      std::fputc('\n', out);
    }
  }
}

}  // namespace corvex
