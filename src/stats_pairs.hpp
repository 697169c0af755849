#pragma once
// The pair table: joint base counts of every two candidate sites seen on the
// same read or read pair, per fragment strand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reads.hpp"
#include "tagged_index.hpp"

namespace corvex {

struct run_state;

// The joint counts of one pair for one fragment strand, as the MI stage sees
// them: cell 4 i + j counts the reads showing base i at coor1 and base j at
// coor2 (A, C, G, T = 0..3).
struct pair_counts_t {
  char strand = 0;  // fragment strand of the reads counted here
  uint32_t joint[16] = {};
};

// One distinct pair of candidate coordinates on one chromosome, as the table
// shows it.
struct pair_t {
  uint32_t coor1 = 0;  // lower coordinate (1-based)
  uint32_t coor2 = 0;  // higher coordinate; equal to coor1 for one site seen twice
  uint32_t chr = 0;    // chromosome id of both sites
};

// Adds one read to the 16 counters (row = index of base1, column = index of
// base2) when both bases are A, C, G or T; anything else (N, lower case)
// leaves them unchanged. Returns the cell that wrapped to 0, or -1.
int CX_joint_count(uint16_t joint[16], char base1, char base2);

// Pairs in order of first sight. The pairs are kept in parts: each
// chromosome is cut into `ways` shares, a share holding the pairs whose coor1
// lies in every ways-th 4 kb stretch of it (by a hash of the stretch), and
// each part keeps its pairs in its own order of first sight, with a hash
// index on (coor1, coor2). A list of runs (so many pairs of one part, then so
// many of another) gives the order over all of them. A pair record is 20 bytes: coor1, the
// distance to coor2 in 24 bits, its first two strands and up to four non-zero
// cells of them in 16 bits each (most pairs have one to four). A pair whose
// sites lie 16,777,215 bases apart or more keeps coor2 in a list aside; one
// that needs more cells, a count past 65,535 or a third strand moves its
// counts into full tables kept aside.
// Threads: one thread, but for find_or_add_in() and count_in(), which may
// run at once on different parts, and visit(), which may run on many threads
// at once while nothing changes the table.
class pair_table {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  pair_table();
  ~pair_table();
  pair_table(pair_table&&) noexcept;
  pair_table& operator=(pair_table&&) noexcept;

  // Returns the index of the pair (its place in the order of first sight),
  // or npos.
  [[nodiscard]] uint32_t find(uint32_t chr, uint32_t coor1, uint32_t coor2) const;
  // Returns the index of the pair, adding a pair without counts at the end
  // when new; *added tells which.
  [[nodiscard]] uint32_t find_or_add(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added);
  pair_t operator[](uint32_t i) const;

  // Counts one read of fragment strand `strand` into pair i, adding the
  // strand's table (zero-filled, after the pair's earlier ones) when new.
  void count(uint32_t i, char strand, char base1, char base2);

  // Cuts each of chromosomes 0..n-1 into `ways` parts; only while empty.
  void set_parts(uint32_t chromosomes, uint32_t ways);
  // The part of a pair (or of a site, as its coor1).
  uint32_t part_of(uint32_t chr, uint32_t coor1) const {
    return chr * ways_ + static_cast<uint32_t>(((uint64_t{coor1 >> 12} * 0x9e3779b97f4a7c15ULL) >> 32) % ways_);
  }
  // The same as find_or_add and count by the part's own numbering (its n-th
  // pair first seen), for filling parts on threads of their own:
  // find_or_add_in leaves the pair out of the order over all parts until
  // append_order puts it there. Calls on different parts may run at once.
  [[nodiscard]] uint32_t find_or_add_in(uint32_t part, uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added);
  void count_in(uint32_t part, uint32_t at, char strand, char base1, char base2);
  // Starts loading what find_or_add_in(part, ..., coor1, coor2) looks at
  // first; no effect on the contents.
  void prefetch_in(uint32_t part, uint32_t coor1, uint32_t coor2) const;
  // Puts the next n pairs of the part (by its own numbering) next in the
  // order over all parts.
  void append_order(uint32_t part, uint32_t n);

  // First sights, for parts filled through find_or_add_in and count_in: the
  // key of a pair's first sight is (the number of the read) << 32 | (the
  // index of the pair in that read's loop over two of its observations), 8
  // bytes a pair until order_by_first_sight. set_first_sight gives a new pair
  // its key; lower_first_sight lowers the key of pair `at` to key when key is
  // lower, and then puts its table of `strand` (counted already) first.
  // Calls on different parts may run at once.
  void set_first_sight(uint32_t part, uint32_t at, uint64_t key);
  void lower_first_sight(uint32_t part, uint32_t at, uint64_t key, char strand);
  // Renumbers each part in the order of the keys (on up to `threads`
  // threads, a part on each at a time) and puts all pairs in the order over
  // all parts by them; forgets the keys.
  void order_by_first_sight(uint32_t threads);

  // The per-strand tables of pair i, in order of first sight, appended to out.
  void counts(uint32_t i, std::vector<pair_counts_t>& out) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held by the pair records, the indices, the order and the full
  // tables kept aside (the tables of third strands aside).
  size_t bytes_held() const;

  // Visits the pairs in order of first sight as fn(pair, tables), releasing
  // them as the walk goes on; leaves the table empty.
  template <class Fn>
  void drain(Fn&& fn) {
    std::vector<pair_counts_t> tables;
    for (const run& r : runs_) {
      part_pairs& c = *parts_[r.part];
      c.index.clear();
      for (uint32_t at = r.first; at < r.first + r.count; ++at) {
        tables.clear();
        counts_on(c, at, tables);
        fn(static_cast<const pair_t&>(pair_t{c.record(at).coor1, c.coor2(at), c.chr}),
           static_cast<const std::vector<pair_counts_t>&>(tables));
        if ((at + 1) % chunk_size == 0) c.chunks[at / chunk_size].reset();
      }
    }
    *this = pair_table{};
  }

  // The same walk in pieces, for walking on several threads: start_drain
  // drops the indices; visit(from, to, fn) then calls fn(pair, tables) for
  // pairs [from, to) in order of first sight, and calls on different ranges
  // may run at once; release(to), never during a visit, gives back the
  // records of pairs before `to` once all of them have been visited;
  // finish_drain leaves the table empty.
  void start_drain() {
    for (const auto& c : parts_)
      if (c) c->index.clear();
  }
  template <class Fn>
  void visit(uint32_t from, uint32_t to, Fn&& fn) const {
    if (from >= to) return;
    std::vector<pair_counts_t> tables;
    auto r = run_of(from);
    for (uint32_t i = from; i < to; ++r) {
      const part_pairs& c = *parts_[r->part];
      const uint32_t n = std::min(r->count - (i - r->start), to - i);
      for (uint32_t at = r->first + (i - r->start), end = at + n; at < end; ++at) {
        tables.clear();
        counts_on(c, at, tables);
        fn(static_cast<const pair_t&>(pair_t{c.record(at).coor1, c.coor2(at), c.chr}),
           static_cast<const std::vector<pair_counts_t>&>(tables));
      }
      i += n;
    }
  }
  void release(uint32_t to);
  void finish_drain() { *this = pair_table{}; }

 private:
  static constexpr uint32_t chunk_size = 1024;
  static constexpr uint8_t inline_cells = 4;
  static constexpr uint8_t wide = 7;  // record_t::used() of a pair whose counts are kept aside
  // record_t::distance() of a pair whose coor2 is kept aside: coor2 - coor1
  // is this or more (or coor2 lies below coor1).
  static constexpr uint32_t far = (uint32_t{1} << 24) - 1;

  // The distance field of coor1 and coor2.
  static uint32_t distance_of(uint32_t coor1, uint32_t coor2) { return std::min(coor2 - coor1, far); }

  struct record_t {
    uint32_t coor1;
    uint16_t count[inline_cells];  // wide: the first two hold the number of the full tables
    char strand[2];                // strands of the first two tables, first seen first; 0 = unused
    uint16_t cells;                // the cell (0..15) of inline count k in bits 4k..4k+3
    // coor2 - coor1 or far in bits 0..23; the inline cells in use (or wide)
    // in 24..26; in 27, whether the pair has strands beyond the first two; in
    // 28 + k, the table (0 or 1) of inline count k.
    uint32_t bits;

    uint32_t distance() const { return bits & far; }
    uint8_t used() const { return static_cast<uint8_t>(bits >> 24 & 7); }
    void set_used(uint8_t n) { bits = (bits & ~(uint32_t{7} << 24)) | uint32_t{n} << 24; }
    bool more() const { return (bits >> 27 & 1) != 0; }
    void set_more() { bits |= uint32_t{1} << 27; }
    // Inline count k's table * 16 + cell.
    uint8_t cell(uint8_t k) const {
      return static_cast<uint8_t>((bits >> (28 + k) & 1) << 4 | (uint32_t{cells} >> (4 * k) & 15));
    }
    void set_cell(uint8_t k, uint8_t id) {
      cells = static_cast<uint16_t>((cells & ~(15u << (4 * k))) | (id & 15u) << (4 * k));
      bits = (bits & ~(uint32_t{1} << (28 + k))) | uint32_t{id >> 4 & 1u} << (28 + k);
    }
  };
  static_assert(sizeof(record_t) == 20);
  struct wide_t {
    uint32_t joint[2][16];
  };
  // First sight keys by chunk as the records: a chunk keeps the read number
  // of its first pair, and a pair (its read number - that) << loop bits | its
  // index in the read's loop, in 3 bytes a pair (14 bits and 10) until a key
  // of the chunk does not fit them, then in 4 (18 and 14); a key that fits
  // neither (a read far from the chunk's first, or one of more than 16,383
  // pairs) is kept whole aside.
  class sight_keys {
   public:
    uint64_t get(uint32_t at) const;
    // Sets the key of pair at; a new chunk starts at its first pair.
    void set(uint32_t at, uint64_t key);
    bool empty() const { return chunks_.empty(); }
    // Gives back the keys of chunk k (their pairs all read).
    void release(size_t k) { chunks_[k].bytes.reset(); }
    size_t bytes_held() const;

   private:
    struct layout {
      size_t width;        // bytes a key
      unsigned loop_bits;  // bits of the index in the loop
      uint32_t aside;      // the value of a key kept aside
    };
    static constexpr layout three{3, 10, (uint32_t{1} << 24) - 1}, four{4, 14, UINT32_MAX};
    struct chunk {
      std::unique_ptr<uint8_t[]> bytes;
      uint32_t first_read = 0;
      bool in_four = false;  // in four bytes a key
      const layout& shape() const { return in_four ? four : three; }
    };
    // The value of key in layout l from first_read, or l.aside.
    static uint32_t value_of(uint64_t key, uint32_t first_read, const layout& l);
    // Puts chunk c in four bytes a key.
    static void widen(chunk& c);
    std::vector<chunk> chunks_;
    std::unordered_map<uint32_t, uint64_t> aside_;
  };
  struct part_pairs {
    uint32_t chr = 0;
    std::vector<std::unique_ptr<record_t[]>> chunks;
    uint32_t size = 0;
    narrow_index<3, 4, 64> index;
    std::deque<wide_t> wide;
    // Strands beyond the first two, by pair, in order of first sight.
    std::unordered_map<uint32_t, std::vector<pair_counts_t>> more;
    // (at, coor2) of the pairs whose distance is far, by at.
    std::vector<std::pair<uint32_t, uint32_t>> far_coor2;
    std::vector<uint32_t> runs;  // its runs in runs_, in order
    sight_keys sights;           // until order_by_first_sight
    record_t& record(uint32_t at) { return chunks[at / chunk_size][at % chunk_size]; }
    uint64_t sight(uint32_t at) const { return sights.get(at); }
    const record_t& record(uint32_t at) const { return chunks[at / chunk_size][at % chunk_size]; }
    uint32_t coor2(uint32_t at) const {
      const record_t& p = record(at);
      if (p.distance() != far) return p.coor1 + p.distance();
      return std::lower_bound(far_coor2.begin(), far_coor2.end(), std::pair<uint32_t, uint32_t>{at, 0})->second;
    }
    // Whether pair at is (coor1, coor2), distance being distance_of them.
    bool is(uint32_t at, uint32_t coor1, uint32_t coor2, uint32_t distance) const {
      const record_t& p = record(at);
      return p.coor1 == coor1 && p.distance() == distance && (distance != far || this->coor2(at) == coor2);
    }
  };
  // So many pairs of one part, numbered from first in it.
  struct run {
    uint32_t part;
    uint32_t first;
    uint32_t count;
    uint32_t start;  // index of its first pair over all parts
  };

  part_pairs* part(uint32_t chr, uint32_t coor1) const;
  part_pairs& make_part(uint32_t part, uint32_t chr);
  uint32_t find_on(const part_pairs& c, uint32_t coor1, uint32_t coor2) const;
  uint32_t index_of(const part_pairs& c, uint32_t at) const;
  std::pair<uint32_t, uint32_t> place_of(uint32_t i) const;
  // The run that holds pair i (i < size()).
  std::vector<run>::const_iterator run_of(uint32_t i) const;
  static void count_into(part_pairs& c, uint32_t at, char strand, char base1, char base2);
  static void widen(part_pairs& c, record_t& p);
  static void counts_on(const part_pairs& c, uint32_t at, std::vector<pair_counts_t>& out);
  // Replaces the tables of pair at with tables (at least one, strands distinct).
  static void rewrite(part_pairs& c, uint32_t at, const std::vector<pair_counts_t>& tables);
  // So many pairs of one part, one after another in it, all first seen by
  // one read.
  struct sight_group {
    uint64_t first, last;  // keys of its first and last pair
    uint32_t part, at, count;
  };
  // Moves the records of c (part `part`) into the order of their keys and
  // appends its groups, in that order, to groups.
  static void sort_by_first_sight(part_pairs& c, uint32_t part, std::vector<sight_group>& groups);
  // Pairs [from, to] of a part, to be sorted by their keys.
  struct stretch {
    uint32_t from, to;
  };
  // Sorts each stretch of c in place, `moved` holding (key, place) of the
  // pairs out of order, by place; returns (old, new) of each place that
  // changes, by old.
  static std::vector<std::pair<uint32_t, uint32_t>> sort_stretches(
      part_pairs& c, const std::vector<std::pair<uint64_t, uint32_t>>& moved, const std::vector<stretch>& stretches);
  // The same as sort_by_first_sight by copying the records anew, `moved` holding (key, place) of
  // the pairs out of order, by place (sorted by key on return); returns the
  // new place of each pair by its old.
  static std::vector<uint32_t> copy_by_first_sight(part_pairs& c, std::vector<std::pair<uint64_t, uint32_t>>& moved);

  uint32_t ways_ = 1;
  std::vector<std::unique_ptr<part_pairs>> parts_;  // by part_of; none until it has a pair
  std::vector<run> runs_;
  uint32_t size_ = 0;
  uint32_t released_runs_ = 0;  // runs whose records release has given back
};

// The ifsnp of a pair's two sites, 0 for a site that is not a candidate.
std::pair<int32_t, int32_t> pair_site_flags(const run_state& rs, const pair_t& p);

// Walks and empties the read table, filling the pair table: every two
// observations of one read on the same chromosome count once into the pair
// of their coordinates on it.
void CX_ss_count(run_state& rs);

// The number of workers of the pair stage for the run's -@.
uint32_t pair_workers(const run_state& rs);

// The bytes the rounds of a pair_stream being counted may hold at once
// (four rounds at least): past them the caller waits in add() and flush().
inline constexpr size_t pair_backlog_bytes = size_t{8} << 20;

// What a pair_stream's rounds held while being counted.
struct pair_backlog {
  size_t most_bytes = 0;     // the most bytes the rounds being counted held at once
  size_t largest_round = 0;  // the bytes of the largest round
  size_t most_rounds = 0;    // the most rounds being counted at once
  uint64_t waits = 0;        // rounds handed over that waited for room
};

// Counts reads into rs.sss as they are handed over, in any order of their
// creation numbers; after finish() the table (its order of pairs, each pair's
// strand order and every count) is what CX_ss_count gives for the same reads
// counted in creation order. The reads are counted a round (thousands;
// fewer leave the workers short of work) at a time on the workers, a round while the caller goes on (at -@ 0 on the
// caller's thread, before add() or flush() returns): until finish() returns, nothing else may touch rs.sss, and rs.snvs
// keeps its sites (their counts may change). Threads: one caller thread; it counts on workers of its own.
class pair_stream {
 public:
  // workers as pair_workers gives them; round: the reads flush() waits for
  // before it counts (the newest eighth of them waits for the next round);
  // backlog_bytes: what the rounds being counted may hold at once, their
  // buffers kept for the next rounds included (four rounds at least).
  pair_stream(run_state& rs, uint32_t workers, uint32_t round = 32768, size_t backlog_bytes = pair_backlog_bytes);
  ~pair_stream();
  pair_stream(const pair_stream&) = delete;
  pair_stream& operator=(const pair_stream&) = delete;

  // One complete read: r its creation number (every read key that got an
  // observation is numbered, from 0, in order of first observation; single-
  // observation reads are numbered too but never handed over), its fragment
  // strand and its observations in recording order (at least two; each with
  // chr set). The observations are copied. Exact for fragment strands '+'
  // and '-' (what the evidence paths give): a third strand byte on a pair
  // may come after one whose first sight it precedes.
  void add(uint32_t r, char strand, std::span<const read_allele_t> alleles);
  // Starts counting what has been added so far (the caller calls it every
  // so many reads), once there are a round of reads to be worth starting
  // the workers; add() does by itself every 131,072 reads. Throws
  // the failure of the round counted before, if any (as add() and finish()).
  void flush();
  // After the last read: the order over all parts, the messages (as
  // CX_ss_count gives them, the same number and order), the facts
  // CX_ss_count sets. Nothing may be added after it.
  void finish();

  // Bytes held by the reads waiting to be counted and by the pair table.
  size_t bytes_held() const;
  // The backlog of the rounds counted on workers of its own so far (none at
  // -@ 0).
  pair_backlog backlog() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Writes one line per pair and strand: chromosome, coor1, coor2, ifsnp1,
// ifsnp2, strand and the 16 cells, tab-separated (a diagnostic dump).
void dump_pairs(const run_state& rs, FILE* out);
// dump_pairs into the file at path; throws fatal_error (status 1) when it
// cannot be written.
void write_pair_dump(const run_state& rs, const std::string& path);

}  // namespace corvex
