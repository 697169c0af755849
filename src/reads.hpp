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
inline std::string_view read_key(std::string_view name, uint64_t serial, read_key_buffer& buf) {
  if (name.size() != 1 || name[0] != '*') return name;
  buf.bytes[0] = '*';
  buf.bytes[1] = '\0';
  for (int i = 0; i < 8; ++i) buf.bytes[2 + i] = static_cast<char>(serial >> (8 * i));
  return std::string_view(buf.bytes, sizeof buf.bytes);
}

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
  static uint64_t key_hash(std::string_view key);

  // Visits the records in creation order; the memory of the records and
  // observations already visited is given back while the walk goes on.
  // Leaves the table empty.
  template <class Fn>
  void drain(Fn&& fn) {
    index_.clear();
    std::vector<read_allele_t> scratch;
    std::string name;
    for (uint32_t r = 0; r < records_count_; ++r) {
      fn(static_cast<const read_t&>(peek(r, scratch, name)));
      release_through(r);
    }
    clear();
  }

  // Visits the records in creation order a block of at most `block` at a
  // time: block_fn(first, last) sees records [first, last) (through
  // visit_range, from as many threads as it likes), then their memory is
  // given back. Leaves the table empty.
  template <class BlockFn>
  void drain_blocks(uint32_t block, BlockFn&& block_fn) {
    index_.clear();
    for (uint32_t first = 0; first < records_count_; first += block) {
      const uint32_t last = records_count_ - first < block ? records_count_ : first + block;
      block_fn(first, last);
      release_through(last - 1);
    }
    clear();
  }

  // Visits records [first, last) as fn(r, read) without releasing anything;
  // safe on several threads at once while nothing changes the table.
  template <class Fn>
  void visit_range(uint32_t first, uint32_t last, Fn&& fn) const {
    std::vector<read_allele_t> scratch;
    std::string name;
    for (uint32_t r = first; r < last; ++r) fn(r, static_cast<const read_t&>(peek(r, scratch, name)));
  }

  // Visits the records in creation order without releasing anything.
  template <class Fn>
  void visit(Fn&& fn) const {
    std::vector<read_allele_t> scratch;
    std::string name;
    for (uint32_t r = 0; r < records_count_; ++r) fn(static_cast<const read_t&>(peek(r, scratch, name)));
  }

  size_t size() const { return records_count_; }
  size_t observations() const { return observations_; }
  // Records with observations on more than one chromosome.
  uint64_t cross_chromosome() const { return cross_chromosome_; }
  bool empty() const { return records_count_ == 0; }
  // Bytes held by the table's own storage.
  size_t bytes_held() const;

 private:
  struct record_t {        // 16 bytes; the strand lives in the name entry
    uint32_t name_chunk;   // where its name entry is: chunk, and offset in it
    uint32_t name_at;
    uint32_t chr;   // chromosome id, and mixed_chr once an observation lies on another
    uint32_t head;  // newest observation; the list runs back to the oldest
  };
  static constexpr uint32_t mixed_chr = 1u << 31;
  struct obs_chunk;
  struct name_chunk;

  uint32_t add_record(std::string_view key, char strand);
  uint32_t new_observation(read_allele_t obs, uint32_t next, uint32_t r);
  void store_name(std::string_view key, char strand, record_t& x);
  const char* entry_of(const record_t& x) const;
  bool same_name(const record_t& x, std::string_view key) const;
  std::string_view name_of(const record_t& x, std::string& buf) const;
  record_t& rec(uint32_t r) { return record_chunks_[r >> record_shift][r & record_mask]; }
  const record_t& rec(uint32_t r) const { return record_chunks_[r >> record_shift][r & record_mask]; }
  read_t peek(uint32_t r, std::vector<read_allele_t>& scratch, std::string& name) const;
  read_t finish(const record_t& x, std::vector<read_allele_t>& scratch, std::string& name) const;
  void release_through(uint32_t r);
  void clear();

  static constexpr unsigned record_shift = 15;  // 512 KB of records a chunk
  static constexpr uint32_t record_mask = (1u << record_shift) - 1;

  std::vector<std::unique_ptr<record_t[]>> record_chunks_;
  uint32_t records_count_ = 0;
  std::vector<std::unique_ptr<obs_chunk>> obs_chunks_;
  uint32_t obs_count_ = 0;  // observation slots handed out (index of the next)
  std::vector<std::unique_ptr<name_chunk>> name_chunks_;
  size_t name_front_ = 0;        // first name chunk not yet released by a drain
  size_t record_front_ = 0;      // the same for record chunks
  size_t obs_front_ = 0;         // the same for observation chunks
  tagged_index<7, 10> index_;  // key hash to record
  size_t observations_ = 0;
  // The chromosome of each observation that lies on another than its record's,
  // by observation index (rare: chimeric reads, mates on two chromosomes).
  std::unordered_map<uint32_t, uint32_t> other_chr_;
  uint64_t cross_chromosome_ = 0;
};

}  // namespace corvex
