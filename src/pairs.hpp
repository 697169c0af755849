#pragma once
// The pair table: joint base counts of every two candidate sites seen on the
// same read or read pair, per fragment strand.
#include <cstdint>
#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tagged_index.hpp"

namespace corvex {

struct run_state;

// The joint counts of one pair for one fragment strand, as the MI stage sees
// them: cell 4 i + j counts the reads showing base i at coor1 and base j at
// coor2 (A, C, G, T = 0..3).
struct pair_counts_t {
  char strand = 0;        // fragment strand of the reads counted here
  uint32_t joint[16] = {};
};

// One distinct pair of candidate coordinates on one chromosome. Its first two
// strands keep their counts inline as 16-bit halves; a cell that passes 65,535
// carries into a high half kept by the table, and any further strand is kept
// by the table too, so counts never wrap.
struct pair_t {
  uint32_t coor1 = 0;  // lower coordinate (1-based)
  uint32_t coor2 = 0;  // higher coordinate; equal to coor1 for one site seen twice
  uint32_t chr = 0;    // chromosome id of both sites
  int32_t ifsnp1 = 0;  // ifsnp of site (chr, coor1); 0 when the site is not a candidate
  int32_t ifsnp2 = 0;  // ifsnp of site (chr, coor2); 0 when the site is not a candidate
  char strand[2] = {0, 0};  // strands of the inline tables, first seen first; 0 = unused
  uint8_t carry = 0;        // bit k: inline table k has high halves in the table
  uint8_t more = 0;         // 1: the pair has strands beyond the inline two
  uint16_t low[2][16] = {};  // low halves of the inline tables' cells
};

// Adds one read to the 16 counters (row = index of base1, column = index of
// base2) when both bases are A, C, G or T; anything else (N, lower case)
// leaves them unchanged. Returns the cell that wrapped to 0, or -1.
int CX_joint_count(uint16_t joint[16], char base1, char base2);

// Pairs in order of first sight, with a hash index on (chr, coor1, coor2). Pair records live in large chunks that are released
// while the table is drained.
class pair_table {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  // Returns the index of the pair, or npos.
  uint32_t find(uint32_t chr, uint32_t coor1, uint32_t coor2) const;
  // Returns the index of the pair, adding a zero-filled one (key set) at the
  // end when new; *added tells which.
  uint32_t find_or_add(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added);
  pair_t& operator[](uint32_t i) { return chunk_of(i)[i % chunk_size]; }
  const pair_t& operator[](uint32_t i) const { return chunk_of(i)[i % chunk_size]; }

  // Counts one read of fragment strand `strand` into pair i, adding the
  // strand's table (zero-filled, after the pair's earlier ones) when new.
  void count(uint32_t i, char strand, char base1, char base2);

  // The per-strand tables of pair i, in order of first sight, appended to out.
  void counts(uint32_t i, std::vector<pair_counts_t>& out) const;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held by the pair records and the index (the rare side tables aside).
  size_t bytes_held() const { return chunks_.size() * chunk_size * sizeof(pair_t) + index_.bytes_held(); }

  // Visits the pairs in order of first sight as fn(pair, tables), releasing
  // them as the walk goes on; leaves the table empty.
  template <class Fn>
  void drain(Fn&& fn) {
    index_.clear();
    std::vector<pair_counts_t> tables;
    for (uint32_t i = 0; i < size_; ++i) {
      tables.clear();
      counts(i, tables);
      fn(static_cast<const pair_t&>((*this)[i]), static_cast<const std::vector<pair_counts_t>&>(tables));
      if ((i + 1) % chunk_size == 0) chunks_[i / chunk_size].reset();
    }
    *this = pair_table{};
  }

 private:
  static constexpr uint32_t chunk_size = 4096;
  pair_t* chunk_of(uint32_t i) const { return chunks_[i / chunk_size].get(); }

  std::vector<std::unique_ptr<pair_t[]>> chunks_;
  uint32_t size_ = 0;
  tagged_index<5, 8> index_;  // the load stays at or below 5/8, so that probe runs stay short
  // High halves of inline cells that passed 65,535, by pair index * 2 + table.
  std::unordered_map<uint64_t, std::array<uint16_t, 16>> high_;
  // Strands beyond the inline two, by pair index, in order of first sight.
  std::unordered_map<uint32_t, std::vector<pair_counts_t>> more_;
};

// Walks and empties the read table, filling the pair table: every two
// observations of one read on the same chromosome count once into the pair
// of their coordinates on it.
void CX_ss_count(run_state& rs);

// Writes one line per pair and strand: chromosome, coor1, coor2, ifsnp1,
// ifsnp2, strand and the 16 cells, tab-separated (a diagnostic dump).
void dump_pairs(const run_state& rs, FILE* out);
// dump_pairs into the file at path; throws fatal_error (status 1) when it
// cannot be written.
void write_pair_dump(const run_state& rs, const std::string& path);

}  // namespace corvex
