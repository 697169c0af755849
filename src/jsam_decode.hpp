#pragma once
// Decoding of one jsam alignment: its aligned blocks are laid over the
// candidate sites of its chromosome; every covered site gives the read an
// observation in the read table and, by the strand rules, a base count to the
// site's variants.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "reads.hpp"

namespace corvex {

struct run_state;
struct library_evidence;
struct chrom_t;
struct snv_t;

// One aligned block: 1-based first and last reference coordinate, inclusive
// (first <= last). Its bases follow those of the earlier blocks in the read
// sequence.
struct jsam_block_t {
  uint32_t first = 0;
  uint32_t last = 0;
};

// The mate number of a read name: the value of its last character when that
// is a digit, else 0.
int CX_jsam_read_index(std::string_view name);

// Splits text at any of delims into out (cleared first), as views into text.
// Runs of delimiters count as one; no item is empty. Returns out.size().
size_t CX_split_string(std::string_view text, std::string_view delims, std::vector<std::string_view>& out);

// The sequence character of the site at coordinate c of the block starting at
// first, whose bases begin at index offset of seq; 0 when that index lies
// beyond seq. When counts (A, C, G, T) are given and the character is one of
// the upper-case A, C, G, T, its counter is raised by one.
char CX_jsam_bn_add(uint32_t c, uint32_t first, uint64_t offset, std::string_view seq, uint32_t* counts);

// Records the observation of the read name (the key drops its last two
// characters; a key "*" is no name, and the line's serial, which differs from
// line to line, makes it a read of its own: read_key) at site c: the sequence
// character unchanged. A new read record takes the fragment strand (the
// opposite of strand for a second mate when PAIR is set). The index of the
// character must lie within seq.
void CX_jsam_read_add(run_state& rs, std::string_view name, std::string_view seq, uint32_t chr, uint32_t c,
                      uint32_t first, char strand, uint64_t offset, uint64_t serial = 0);

// Where the sites of one chromosome's bins lie, by coordinate, so that a
// block finds the sites it covers without looking at the others. Built once
// from the site tables, which must not change while it is used.
class site_finder {
 public:
  explicit site_finder(const run_state& rs);
  // A covered site: its index into snvs and its coordinate.
  struct hit_t {
    uint32_t site = 0, coor = 0;
  };
  // Appends to out the sites of bin number bin of chromosome chr with first
  // <= coor <= last, in the bin's order.
  void covered(uint32_t chr, uint32_t bin, uint32_t first, uint32_t last, std::vector<hit_t>& out) const;
  // False when no site of chromosome chr lies in [first, last]; true when
  // one may. Most blocks cover no site, and this tells so from a bit per 64
  // positions, without a look at the bins. A chromosome whose bits would
  // take more than 512 bytes a site (a few sites far out) has none, and
  // every block may cover one there.
  bool may_cover(uint32_t chr, uint32_t first, uint32_t last) const {
    if (chr >= windows_.size()) return false;
    const window_span& w = windows_[chr];
    if (w.unmapped) return true;
    const uint32_t lo = first >> window_shift, hi = last >> window_shift;
    if (lo >= w.count) return false;
    if (hi - lo >= 64) return true;  // a long block: the bins tell
    const uint64_t* words = window_bits_.data() + w.begin;
    // The bits lo to hi, in at most two words.
    const uint32_t top = std::min(hi, w.count - 1);
    const uint64_t lo_word = words[lo >> 6] >> (lo & 63);
    if ((lo >> 6) == (top >> 6)) return (lo_word & (~uint64_t{0} >> (63 - (top - lo)))) != 0;
    return lo_word != 0 || (words[top >> 6] & (~uint64_t{0} >> (63 - (top & 63)))) != 0;
  }

 private:
  static constexpr unsigned window_shift = 6;  // positions a bit of window_bits_ stands for: 64
  struct window_span {
    size_t begin = 0;       // the chromosome's first word in window_bits_
    uint32_t count = 0;     // its windows: up to that of its last site
    bool unmapped = false;  // no bits (sites too few for their span): every block may cover one
  };
  std::vector<window_span> windows_;   // by chromosome id
  std::vector<uint64_t> window_bits_;  // bit k of a chromosome: a site lies in k * 64 to k * 64 + 63
  struct bin_span {
    uint64_t key = empty;           // chromosome id << 32 | bin number
    uint32_t begin = 0, count = 0;  // range of coors_ / sites_
    bool in_order = true;           // the bin's order is coordinate order
  };
  static constexpr uint64_t empty = UINT64_MAX;
  const bin_span* find(uint32_t chr, uint32_t bin) const;

  // Only the bins that hold sites, in an open-addressing table (at most half
  // full): its size follows the sites, not the largest coordinate.
  std::vector<bin_span> spans_;
  std::vector<uint32_t> coors_;  // per bin, site coordinates ascending
  std::vector<hit_t> sites_;     // the matching sites
};

// One covered site of one alignment, found but not yet recorded: what the
// read table and the variant counts take from it. name views the line.
struct jsam_obs_t {
  std::string_view name;  // the full read name (the key drops its last two characters)
  uint64_t key_hash = 0;  // read_table::key_hash of the key (0 for a read without a name)
  uint64_t serial = 0;    // the line's serial (CX_jsam_read_add), perhaps less a base added when recorded
  uint32_t site = 0;      // index into snvs
  uint32_t coor = 0;      // the site's coordinate
  uint32_t chr = 0;       // chromosome id of the alignment
  char base = 0;          // the sequence character at the site, unchanged
  char strand = '+';      // the alignment's strand, '+' or '-'
};

// Finds what one alignment of the read name on candidate chromosome chr (an
// id of snvis) with the given blocks, sequence and strand covers, appending
// one jsam_obs_t per covered site to out in recording order (blocks, then the
// bin of first before that of last, then the sites of a bin). Only the bins of
// a block's first and last coordinates are searched; sites outside the -r
// regions are passed over. A covered site whose sequence index lies beyond
// the end of seq gives nothing; returns the number of such sites. Reads the
// tables only, so threads may share them.
uint32_t CX_jsam_align_find(const run_state& rs, const site_finder& finder, std::span<const jsam_block_t> blocks,
                            uint32_t chr, std::string_view name, std::string_view seq, char strand, uint64_t serial,
                            std::vector<jsam_obs_t>& out, std::vector<site_finder::hit_t>& scratch);

// Records found observations, in order, their serials raised by serial_base:
// each in the read table (as CX_jsam_read_add does) and, by the strand rules,
// in its site's variant counts; what each strand mode would count at '+'/'-'
// variants is added to rs.evidence.
void CX_jsam_obs_record(run_state& rs, std::span<const jsam_obs_t> obs, uint64_t serial_base);

// The two halves of that for the filling on several threads. The first adds
// what obs give to their sites' variant counts (safe on several threads at
// once) and what each strand mode would count to evidence.
void jsam_obs_count(run_state& rs, std::span<const jsam_obs_t> obs, library_evidence& evidence);
// The second turns obs into a batch for the read table, cut by its parts
// (unnamed holds the keys of reads without a name until then). Those keys
// are only right once the batch's raise_unnamed_serials has raised their
// serials by the count of lines before the batch.
void jsam_obs_batch(const run_state& rs, std::span<const jsam_obs_t> obs, read_batch& batch,
                    std::vector<read_key_buffer>& unnamed);

// The line-by-line reference of CX_jsam_align_find and CX_jsam_obs_record,
// that the quick reading is checked against: records one alignment of the
// read name on chromosome chr_name with the given blocks, sequence and strand
// ('+' or '-') at once, walking the sites of the bins of each block's first
// and last coordinates in candidate-list order; each covered site goes to the
// read table (CX_jsam_read_add) and, by the strand rules, to its variants'
// counts and rs.evidence. serial numbers the line, for a read without a
// name. A chromosome without candidate sites gives nothing. Returns the
// number of covered sites beyond the end of seq.
uint32_t CX_jsam_align_add(run_state& rs, std::span<const jsam_block_t> blocks, std::string_view chr_name,
                           std::string_view name, std::string_view seq, char strand, uint64_t serial);

}  // namespace corvex
