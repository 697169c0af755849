#pragma once
// The read table: for every read (or read pair, under one key) the bases it
// shows at candidate sites, in the order they were recorded. Filled by one
// evidence path, then drained once by the pair stage.
//
// A real sample puts tens of millions of observations here, so the storage is
// flat: read records, read names and observations live in large chunks, the
// observations of one read are linked through 32-bit indices, and the key
// index is an open-addressing table of 8-byte slots. A name is stored with
// the record's strand, as the length of the prefix it shares with the first
// name of its chunk and the rest (read names of one run share their
// instrument, run and flow cell).
// The table may be split by key hash into parts, each with its own storage
// and index, that threads fill at once; a list of 4-byte entries keeps the
// creation order across them (the order of each key's first observation).
// Draining releases the chunks in order, each once nothing in it (or in one
// before it) is still waiting to be visited.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tagged_index.hpp"

namespace corvex {

// One observation of one read at one candidate site. A read's observations
// may lie on several chromosomes (a supplementary alignment or the mate on
// another one); the pair stage pairs only those on the same chromosome.
struct read_allele_t {
  uint32_t coor = 0;  // 1-based coordinate of the site
  char base = 0;      // the base the read shows there
  uint32_t chr = 0;   // chromosome id of the site; set by the drain (record() takes it apart)
};

// One read, or both mates of a pair, as the drain shows it; the views stay
// valid until the visitor returns.
struct read_t {
  char strand = '+';                       // fragment strand: that of the first mate
  uint32_t chr = 0;                        // chromosome id of the observation that created it
  std::string_view name;                   // the read key, whole
  std::span<const read_allele_t> alleles;  // never empty, in recording order
};

// Room for the key of an alignment without a name.
struct read_key_buffer {
  char bytes[10];
};

// The read-table key of one alignment: its read name, except that the name
// "*" (no name) gives every alignment a key of its own, made from serial
// (which the caller makes differ between alignments): "*", a NUL byte, which
// no read name holds, and the 8 bytes of serial. The view may point into buf.
[[nodiscard]] inline std::string_view read_key(std::string_view name, uint64_t serial, read_key_buffer& buf) {
  if (name.size() != 1 || name[0] != '*') return name;
  buf.bytes[0] = '*';
  buf.bytes[1] = '\0';
  for (int i = 0; i < 8; ++i) buf.bytes[2 + i] = static_cast<char>(serial >> (8 * i));
  return std::string_view(buf.bytes, sizeof buf.bytes);
}

// One part of the read table: records, names and observations in chunks,
// the observations of one record linked through 32-bit indices, and an
// open-addressing index of the keys. Record numbers count from 0 in order of
// creation. Used through read_table.
// Threads: one thread at a time (the table gives each part to one).
class read_part {
 public:
  // Chunks of 2^(record_shift) records and 2^(obs_shift) observations, and
  // name chunks of name_bytes.
  read_part(unsigned record_shift, unsigned obs_shift, size_t name_bytes);
  ~read_part();
  read_part(const read_part&) = delete;
  read_part& operator=(const read_part&) = delete;

  // read_table::record; returns 1 + the number of the record made, or 0 when
  // the key had one.
  uint32_t record(std::string_view key, uint64_t hash, char strand, uint32_t chr, read_allele_t obs);
  void prefetch_hash(uint64_t hash) const { index_.prefetch(hash); }
  // Start loading what peek(r) reads: record r itself (prefetch_record),
  // then, once that has come, its newest observation and its name.
  void prefetch_record(uint32_t r) const { __builtin_prefetch(&rec(r)); }
  void prefetch_contents(uint32_t r) const;
  // Record r as the drain shows it; scratch and name hold what it views.
  read_t peek(uint32_t r, std::vector<read_allele_t>& scratch, std::string& name) const;
  // Whether record r has more than one observation (a bit apart from the
  // records, so that a sweep over every record's answer reads little).
  bool several(uint32_t r) const { return (several_bits_[r >> 6] >> (r & 63)) & 1; }
  const uint64_t* several_bits() const { return several_bits_.data(); }
  // Gives back the chunks that nothing after record r needs.
  void release_through(uint32_t r);
  void forget_keys() {
    index_.clear();
    last_record_ = no_record;
  }
  // Has the key index begin at `slots` slots when it grows from empty (see
  // set_parts).
  void start_index_at(size_t slots) { index_.start_at(slots); }
  size_t bytes_held() const;

  uint32_t records_count = 0;
  uint32_t several_count = 0;  // records with more than one observation
  size_t observations = 0;
  uint64_t cross_chromosome = 0;  // records with observations on more than one chromosome

 private:
  struct record_t {       // 16 bytes; the strand lives in the name entry
    uint32_t name_chunk;  // where its name entry is: chunk, and offset in it
    uint32_t name_at;
    uint32_t chr;   // chromosome id, with the flags below
    uint32_t head;  // newest observation; the list runs back to the oldest
  };
  static constexpr uint32_t mixed_chr = 1u << 31;    // an observation lies on another chromosome
  static constexpr uint32_t several_obs = 1u << 30;  // more than one observation
  static constexpr uint32_t chr_mask = several_obs - 1;
  struct obs_chunk;
  struct name_chunk;

  uint32_t add_record(std::string_view key, char strand);
  uint32_t new_observation(read_allele_t obs, uint32_t next, uint32_t r);
  void store_name(std::string_view key, char strand, record_t& x);
  const char* entry_of(const record_t& x) const;
  bool same_name(const record_t& x, std::string_view key) const;
  std::string_view name_of(const record_t& x, std::string& buf) const;
  record_t& rec(uint32_t r) { return record_chunks_[r >> record_shift_][r & record_mask_]; }
  const record_t& rec(uint32_t r) const { return record_chunks_[r >> record_shift_][r & record_mask_]; }

  const unsigned record_shift_, obs_shift_;
  const uint32_t record_mask_, obs_mask_;
  const size_t name_bytes_;
  std::vector<std::unique_ptr<record_t[]>> record_chunks_;
  std::vector<uint64_t> several_bits_;  // bit r: record r has more than one observation
  std::vector<std::unique_ptr<obs_chunk>> obs_chunks_;
  uint32_t obs_count_ = 0;  // observation slots handed out (index of the next)
  std::vector<std::unique_ptr<name_chunk>> name_chunks_;
  size_t name_front_ = 0;      // first name chunk not yet released by a drain
  size_t record_front_ = 0;    // the same for record chunks
  size_t obs_front_ = 0;       // the same for observation chunks
  tagged_index<7, 10> index_;  // key hash to record
  static constexpr uint32_t no_record = UINT32_MAX;
  uint64_t last_hash_ = 0;  // the key hash and record of the last observation (no_record: none)
  uint32_t last_record_ = no_record;
  // The chromosome of each observation that lies on another than its record's,
  // by observation index (rare: chimeric reads, mates on two chromosomes).
  std::unordered_map<uint32_t, uint32_t> other_chr_;
};

// One observation as the filling on several threads takes it: what
// read_table::record takes, with the key's hash.
struct read_observation_t {
  std::string_view key;  // the read key (read_key); the bytes stay until the batch is recorded
  uint64_t hash = 0;     // read_table::key_hash(key)
  uint32_t chr = 0;      // chromosome id of the site
  read_allele_t obs;     // its chr is not read
  char strand = '+';     // the strand a new record takes
};

class read_table;

// A batch of observations in recording order (a stretch of the input), cut
// by the table's parts so that each part can record its share apart from the
// others; see read_table::record_part.
struct read_batch {
  std::vector<read_observation_t> obs;  // in recording order; filled by the caller

  // Cuts obs by the parts of t: copies them, part by part (in order within
  // each) and with their keys, so that recording a part reads its share in
  // one sweep. Forgets what an earlier recording wrote.
  void cut(const read_table& t);
  // Raises the serial of every key without a name (read_key) by base, in the
  // cut copies, and hashes them again.
  void raise_unnamed_serials(uint64_t base);
  void clear();

  std::vector<read_observation_t> by_part;  // [0, obs.size()): the copies, part by part (it only grows)
  std::vector<uint32_t> from;               // per copy, its index in obs
  std::vector<uint32_t> part_begin;         // part p's share is by_part[part_begin[p], part_begin[p + 1])
  std::vector<char> keys;
  std::vector<uint32_t> unnamed_at;  // the copies whose key is one without a name
  std::vector<uint32_t> created;  // per observation of obs: 1 + the creation-order entry of the record it made, else 0
  // Working space of cut: each observation's part, where each part's next
  // copy and key go.
  std::vector<uint32_t> part, at;
  std::vector<size_t> key_at;
};

// Threads: one thread records with record(); record_part() may run on
// different parts at once, log_batch() on one thread in recording order; the
// visiting calls may run on many threads at once while nothing changes it.
class read_table {
 public:
  read_table();
  ~read_table();
  read_table(const read_table&) = delete;
  read_table& operator=(const read_table&) = delete;

  // Appends obs, on chromosome chr, to the record of key, creating the record
  // (with strand and chr) when the key is new; an existing record keeps its
  // strand and chr, and an observation on another chromosome than the
  // record's keeps its own.
  void record(std::string_view key, char strand, uint32_t chr, read_allele_t obs);
  // The same, for a caller that has key_hash(key) already (worked out on
  // another thread, say).
  void record(std::string_view key, uint64_t hash, char strand, uint32_t chr, read_allele_t obs);

  // Starts loading the index slot of key, so that a record() of the same key
  // soon after does not wait for memory; no effect on the contents.
  void prefetch(std::string_view key) const;
  void prefetch_hash(uint64_t hash) const;

  // The hash of a key that the index uses. Depends on nothing but the key.
  [[nodiscard]] static uint64_t key_hash(std::string_view key);

  // Filling from several threads. The table is split into parts (1 to 64, a
  // power of two) by the key's hash: each part has its own index and storage,
  // so threads may record into different parts at once. The creation order
  // stays that of the observations: a batch's new records join it, in the
  // batch's order, when log_batch(batch) is called, batch after batch in
  // recording order, once every part has recorded the batch.
  // set_parts takes effect only on an empty table (one part to begin with).
  void set_parts(uint32_t parts);
  uint32_t parts() const { return static_cast<uint32_t>(parts_.size()); }
  // The part that holds key (a key without a name, read_key's, in part 0).
  uint32_t part_of(std::string_view key, uint64_t hash) const {
    return unnamed_key(key) ? 0 : static_cast<uint32_t>(hash) & (parts() - 1);
  }
  static bool unnamed_key(std::string_view key) { return key.size() == 10 && key[0] == '*' && key[1] == '\0'; }
  // Records the observations of batch b that lie in part p, in order, and
  // notes in b.created which made a record. For one part, the batches go in
  // recording order, one at a time; different parts may go at once, and at
  // once with log_batch of earlier batches.
  void record_part(uint32_t p, read_batch& b);
  // Adds b's new records to the creation order; b must have been recorded by
  // every part. One thread, batches in recording order.
  void log_batch(const read_batch& b);

  // Visits the records in creation order; the memory of the records and
  // observations already visited is given back while the walk goes on.
  // Leaves the table empty.
  template <class Fn>
  void drain(Fn&& fn) {
    forget_keys();
    std::vector<read_allele_t> scratch;
    std::string name;
    const uint32_t n = static_cast<uint32_t>(size());
    for (uint32_t r = 0; r < n; ++r) {
      const place_t at = place(r);
      fn(static_cast<const read_t&>(parts_[at.part]->peek(at.index, scratch, name)));
      parts_[at.part]->release_through(at.index);
    }
    clear();
  }

  // Visits the records of more than one observation (the others make no
  // pair) in creation order, a block of at most `block` at a time:
  // block_fn(first, last) sees records [first, last) of that order (through
  // visit_range, from as many threads as it likes), then their memory is
  // given back. Leaves the table empty.
  template <class BlockFn>
  void drain_blocks(uint32_t block, BlockFn&& block_fn) {
    drop_single_observations();
    const uint32_t n = static_cast<uint32_t>(size());
    for (uint32_t first = 0; first < n; first += block) {
      const uint32_t last = n - first < block ? n : first + block;
      block_fn(first, last);
      release_block(first, last);
    }
    clear();
  }

  // Drops the records of one observation from the creation order and
  // forgets the keys: what is left can be visited and drained, not added to.
  void drop_single_observations();

  // Visits records [first, last) as fn(r, read) without releasing anything;
  // safe on several threads at once while nothing changes the table.
  template <class Fn>
  void visit_range(uint32_t first, uint32_t last, Fn&& fn) const {
    std::vector<read_allele_t> scratch;
    std::string name;
    // The records lie apart, in parts by key: each is asked for well ahead
    // of its visit, and what it points to a little later.
    constexpr uint32_t record_ahead = 48, contents_ahead = 16;
    for (uint32_t r = first; r < last; ++r) {
      if (last - r > record_ahead) {
        const place_t ahead = place(r + record_ahead);
        parts_[ahead.part]->prefetch_record(ahead.index);
      }
      if (last - r > contents_ahead) {
        const place_t ahead = place(r + contents_ahead);
        parts_[ahead.part]->prefetch_contents(ahead.index);
      }
      const place_t at = place(r);
      fn(r, static_cast<const read_t&>(parts_[at.part]->peek(at.index, scratch, name)));
    }
  }

  // Visits the records in creation order without releasing anything.
  template <class Fn>
  void visit(Fn&& fn) const {
    visit_range(0, static_cast<uint32_t>(size()), [&](uint32_t, const read_t& x) { fn(x); });
  }

  size_t size() const { return in_order_ ? order_.size() : parts_[0]->records_count; }
  size_t observations() const;
  // Records of one observation, dropped or not (drop_single_observations).
  size_t single_observation_reads() const;
  // Records with observations on more than one chromosome.
  uint64_t cross_chromosome() const;
  bool empty() const { return size() == 0; }
  // Bytes held by the table's own storage.
  size_t bytes_held() const;

 private:
  struct place_t {
    uint32_t part, index;
  };
  // Where the record of creation number r is.
  place_t place(uint32_t r) const {
    if (!in_order_) return {0, r};
    const uint32_t e = order_[r];
    if (parts_.size() == 1) return {0, e};
    return {e >> index_bits_, e & index_mask_};
  }
  uint32_t order_entry(uint32_t part, uint32_t index) const;
  void release_block(uint32_t first, uint32_t last);
  void forget_keys();
  void clear();

  std::vector<std::unique_ptr<read_part>> parts_;
  // With several parts (or once the records of one observation are dropped),
  // the creation order: part << index_bits_ | the record's number in its part.
  std::vector<uint32_t> order_;
  bool in_order_ = false;  // false: the order is part 0's own
  unsigned index_bits_ = 32;
  uint32_t index_mask_ = UINT32_MAX;
};

}  // namespace corvex
