/*
 * Turns the blocks of one alignment into observations at the candidate sites they cover, and puts
 * these into the read table, the variants' base counts and the strand evidence. The quick path has
 * two steps: CX_jsam_align_find only reads the tables, through a site_finder built beforehand, and
 * appends observations; then CX_jsam_obs_record stores them in order, or jsam_obs_count and
 * jsam_obs_batch split that work. CX_jsam_align_add does both steps at once, walking the bins
 * directly. Observations hold views of the read name, so the text behind it must last until they
 * are recorded.
 */
#include "jsam_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "bases.hpp"
#include "run_state.hpp"
#include "strand.hpp"

namespace corvex {

int CX_jsam_read_index(std::string_view name) {
  if (name.empty()) return 0;
  const char c = name.back();
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

namespace {

// Skips a run of delimiters, then takes the run of other characters after it, so "a,,b," cut at
// commas gives "a" and "b" only. The items point into text and are valid only as long as it is.
template <class IsDelim>
void split_at(std::string_view text, IsDelim is_delim, std::vector<std::string_view>& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    while (p < end && is_delim(*p)) ++p;
    if (p == end) break;
    const char* b = p;
    while (p < end && !is_delim(*p)) ++p;
    out.emplace_back(b, static_cast<size_t>(p - b));
  }
}

}  // namespace

size_t CX_split_string(std::string_view text, std::string_view delims, std::vector<std::string_view>& out) {
  out.clear();
  if (delims.size() == 1) {  // the common case, kept cheap: it runs for every block of every line
    const char d = delims[0];
    split_at(
        text, [d](char c) { return c == d; }, out);
  } else {
    // The table is indexed through unsigned char because a plain char may be negative, which would
    // index before its start.
    bool delim[256] = {};
    for (const char d : delims) delim[static_cast<unsigned char>(d)] = true;
    split_at(
        text, [&delim](char c) { return delim[static_cast<unsigned char>(c)]; }, out);
  }
  return out.size();
}

char CX_jsam_bn_add(uint32_t c, uint32_t first, uint64_t offset, std::string_view seq, uint32_t* counts) {
  // Computed in 64 bits, so a large offset cannot overflow. With first 100, offset 50 and c 103
  // the index is 53. When c is below first the subtraction may wrap, which is why the next line
  // tests c itself as well.
  const uint64_t i = uint64_t{c} - first + offset;
  if (c < first || i >= seq.size()) return 0;
  const char b = seq[i];
  if (counts) {
    if (const int32_t k = CX_base_index(b); k >= 0) ++counts[k];
  }
  return b;
}

namespace {

// The read key of a full read name, less the no-name rule: without the mate
// suffix.
std::string_view key_of(std::string_view name) { return name.substr(0, name.size() >= 2 ? name.size() - 2 : 0); }

bool no_name(std::string_view name) { return key_of(name) == "*"; }

// The one place where a jsam observation enters the read table; hash is
// read_table::key_hash of the key, unless the read has no name.
void record_observation(run_state& rs, std::string_view name, uint64_t hash, uint64_t serial, uint32_t chr, uint32_t c,
                        char base, char strand) {
  // The key may point into buf, so buf has to live until the record call below is done.
  read_key_buffer buf;
  const std::string_view key = read_key(key_of(name), serial, buf);
  // A read without a name gets its key from the serial, so the hash passed in does not belong to
  // that key and is taken afresh.
  if (no_name(name)) hash = read_table::key_hash(key);
  rs.reads.record(key, hash, fragment_strand(strand, CX_jsam_read_index(name) == 1, rs.PAIR), chr,
                  read_allele_t{c, base});
}

}  // namespace

void CX_jsam_read_add(run_state& rs, std::string_view name, std::string_view seq, uint32_t chr, uint32_t c,
                      uint32_t first, char strand, uint64_t offset, uint64_t serial) {
  record_observation(rs, name, read_table::key_hash(key_of(name)), serial, chr, c,
                     CX_jsam_bn_add(c, first, offset, seq, nullptr), strand);
}

namespace {

// Only the low bits survive the mask, so the shift first folds the well-mixed high bits of the
// product into them. The mask must be a power of two less one.
size_t bin_slot(uint64_t key, size_t mask) {
  uint64_t h = key * 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  return static_cast<size_t>(h) & mask;
}

}  // namespace

// Linear probing from the key's own slot: the search ends at the key or at the first empty slot.
// The table is at most half full, so an empty slot is always met.
const site_finder::bin_span* site_finder::find(uint32_t chr, uint32_t bin) const {
  if (spans_.empty()) return nullptr;
  const uint64_t key = uint64_t{chr} << 32 | bin;
  const size_t mask = spans_.size() - 1;
  for (size_t i = bin_slot(key, mask);; i = (i + 1) & mask) {
    if (spans_[i].key == key) return &spans_[i];
    if (spans_[i].key == empty) return nullptr;
  }
}

site_finder::site_finder(const run_state& rs) {
  size_t bins = 0;
  // Counts the bins first so that the table gets its final size at once and never needs rehashing:
  // 9 bins ask for at least 18 slots and get 32.
  for (const chrom_t& chrom : rs.snvis) bins += chrom.bins.size();
  size_t slots = 16;
  while (slots < 2 * bins) slots <<= 1;
  spans_.resize(bins == 0 ? 0 : slots);
  std::vector<uint32_t> order;
  for (size_t chr = 0; chr < rs.snvis.size(); ++chr) {
    for (const bin_t& bin : rs.snvis[chr].bins) {
      bin_span span{uint64_t{chr} << 32 | bin.bin, static_cast<uint32_t>(sites_.size()),
                    static_cast<uint32_t>(bin.sites.size()), true};
      // Sorts a copy, since the bin's own order is the one in which hits must be reported.
      // Comparing the two afterwards tells whether covered has to restore that order.
      order = bin.sites;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return rs.snvs[a].coor < rs.snvs[b].coor; });
      span.in_order = order == bin.sites;
      for (const uint32_t s : order) {
        coors_.push_back(rs.snvs[s].coor);
        sites_.push_back({s, rs.snvs[s].coor});
      }
      size_t i = bin_slot(span.key, spans_.size() - 1);
      while (spans_[i].key != empty) i = (i + 1) & (spans_.size() - 1);
      spans_[i] = span;
    }
  }
  windows_.resize(rs.snvis.size());
  for (size_t chr = 0; chr < rs.snvis.size(); ++chr) {
    window_span& w = windows_[chr];
    w.begin = window_bits_.size();
    size_t sites = 0;
    // The count is one past the window of the last site: a last site at 130 lies in window 2, so
    // the count is 3.
    for (const bin_t& bin : rs.snvis[chr].bins)
      for (const uint32_t s : bin.sites) w.count = std::max(w.count, (rs.snvs[s].coor >> window_shift) + 1), ++sites;
    const size_t words = (size_t{w.count} + 63) / 64;
    // Allows 1024 words plus 64 for each site. A single site may thus use 1088 words, which reach
    // coordinate 4456447; a site further out leaves the chromosome unmapped. Nothing is added to
    // window_bits_ then, so the next chromosome begins at the same word.
    if (words > 1024 + 64 * sites) {
      w.unmapped = true;
      w.count = 0;
      continue;
    }
    window_bits_.resize(w.begin + words, 0);
    for (const bin_t& bin : rs.snvis[chr].bins)
      for (const uint32_t s : bin.sites) {
        const uint32_t k = rs.snvs[s].coor >> window_shift;
        window_bits_[w.begin + k / 64] |= uint64_t{1} << (k % 64);
      }
  }
}

// Two binary searches over the bin's ascending coordinates bound the covered range, both ends
// included. A bin without sites appends nothing.
void site_finder::covered(uint32_t chr, uint32_t bin, uint32_t first, uint32_t last, std::vector<hit_t>& out) const {
  const bin_span* found = find(chr, bin);
  if (!found) return;
  const bin_span& span = *found;
  const auto b = coors_.begin() + span.begin, e = b + span.count;
  const auto lo = std::lower_bound(b, e, first), hi = std::upper_bound(lo, e, last);
  // Remembers where this call's hits begin, so that the sort below leaves those of an earlier bin
  // in place.
  const size_t mark = out.size();
  for (auto it = lo; it != hi; ++it) out.push_back(sites_[static_cast<size_t>(it - coors_.begin())]);
  // Sites are numbered in the order the candidate list brought them, which
  // is also the order of their bin.
  if (!span.in_order)
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end(),
              [](const hit_t& x, const hit_t& y) { return x.site < y.site; });
}

uint32_t CX_jsam_align_find(const run_state& rs, const site_finder& finder, std::span<const jsam_block_t> blocks,
                            uint32_t chr, std::string_view name, std::string_view seq, char strand, uint64_t serial,
                            std::vector<jsam_obs_t>& out, std::vector<site_finder::hit_t>& scratch) {
  const std::string& chr_name = rs.chroms.name(chr);
  uint32_t beyond = 0;
  uint64_t offset = 0, hash = 0;
  bool hashed = false;
  for (const jsam_block_t& block : blocks) {
    if (!finder.may_cover(chr, block.first, block.last)) {
      // A block without sites still uses up its bases: after skipping 100 to 149, the next block's
      // bases start 50 further on in the sequence.
      offset += uint64_t{block.last} - block.first + 1;
      continue;
    }
    scratch.clear();
    const uint32_t first_bin = bin_of(block.first), last_bin = bin_of(block.last);
    finder.covered(chr, first_bin, block.first, block.last, scratch);
    // Searched only when it is a different bin; otherwise each site of the block would be found
    // twice.
    if (last_bin != first_bin) finder.covered(chr, last_bin, block.first, block.last, scratch);
    for (const auto [s, coor] : scratch) {
      if (!rs.settings.regions.empty() && !in_region_options(rs.settings.regions, chr_name, int64_t{coor} - 1, coor))
        continue;
      const uint64_t i = uint64_t{coor} - block.first + offset;
      if (i >= seq.size()) {
        ++beyond;
        continue;
      }
      // The key is hashed at the first observation and reused for the rest of the alignment, so an
      // alignment that covers nothing costs no hash. Without a name the hash stays 0.
      if (!hashed) hash = no_name(name) ? 0 : read_table::key_hash(key_of(name)), hashed = true;
      out.push_back(jsam_obs_t{name, hash, serial, s, coor, chr, seq[i], strand});
    }
    offset += uint64_t{block.last} - block.first + 1;
  }
  return beyond;
}

namespace {

// What one observation adds to its site's variants and to the strand
// evidence; Atomic when other threads count into the same sites at once.
template <bool Atomic>
void count_observation(run_state& rs, const jsam_obs_t& o, library_evidence& evidence) {
  const int32_t k = CX_base_index(o.base);
  // Such a base adds neither a count nor evidence, though CX_jsam_obs_record has already put it in
  // the read table.
  if (k < 0) return;
  const int mate = CX_jsam_read_index(o.name);
  const char fragment = jsam_fragment_strand(rs.PAIR, o.strand, mate);
  for (snv_t& v : rs.snvs[o.site].variants) {
    if (counts_into(rs.STR, rs.PAIR, v.strand, o.strand, mate)) {
      if constexpr (Atomic)
        std::atomic_ref<uint32_t>(v.ACGT[k]).fetch_add(1, std::memory_order_relaxed);
      else
        ++v.ACGT[k];
    }
    // Outside the test above on purpose: the evidence gathers what the strand modes would count,
    // whichever mode is set. These sums are plain additions even when Atomic is set, so threads
    // must not share one evidence object.
    const strand_mode_counts modes = strand_modes_count(v.strand, fragment == '+', fragment == '-');
    evidence.sense += modes.sense;
    evidence.antisense += modes.antisense;
  }
}

}  // namespace

void CX_jsam_obs_record(run_state& rs, std::span<const jsam_obs_t> obs, uint64_t serial_base) {
  // The read index is the one random access here: ask for its slot ahead.
  constexpr size_t ahead = 8;
  for (size_t i = 0; i < obs.size(); ++i) {
    if (i + ahead < obs.size()) rs.reads.prefetch_hash(obs[i + ahead].key_hash);
    const jsam_obs_t& o = obs[i];
    record_observation(rs, o.name, o.key_hash, serial_base + o.serial, o.chr, o.coor, o.base, o.strand);
    count_observation<false>(rs, o, rs.evidence);
  }
}

void jsam_obs_count(run_state& rs, std::span<const jsam_obs_t> obs, library_evidence& evidence) {
  for (const jsam_obs_t& o : obs) count_observation<true>(rs, o, evidence);
}

void jsam_obs_batch(const run_state& rs, std::span<const jsam_obs_t> obs, read_batch& batch,
                    std::vector<read_key_buffer>& unnamed) {
  batch.clear();
  unnamed.clear();
  // Makes all the buffers before any key is taken: growing the vector later could move them and
  // leave earlier keys pointing at freed memory.
  for (const jsam_obs_t& o : obs)
    if (o.key_hash == 0 && no_name(o.name)) unnamed.emplace_back();
  size_t u = 0;
  for (const jsam_obs_t& o : obs) {
    std::string_view key = key_of(o.name);
    // Buffers are handed out in the order of the observations, under the same test that counted
    // them, so u stays within unnamed.
    if (o.key_hash == 0 && no_name(o.name)) key = read_key(key, o.serial, unnamed[u++]);
    batch.obs.push_back(read_observation_t{key, o.key_hash, o.chr, read_allele_t{o.coor, o.base},
                                           fragment_strand(o.strand, CX_jsam_read_index(o.name) == 1, rs.PAIR)});
  }
  batch.cut(rs.reads);
}

uint32_t CX_jsam_align_add(run_state& rs, std::span<const jsam_block_t> blocks, std::string_view chr_name,
                           std::string_view name, std::string_view seq, char strand, uint64_t serial) {
  const uint32_t chr = rs.chroms.find(chr_name);
  if (chr == no_id || chr >= rs.snvis.size()) return 0;
  const chrom_t& chrom = rs.snvis[chr];
  uint32_t beyond = 0;
  uint64_t offset = 0;
  for (const jsam_block_t& block : blocks) {
    // The bins of the block's first and last coordinates, the first before
    // the last.
    const uint32_t bins[2] = {bin_of(block.first), bin_of(block.last)};
    // One round when both ends of the block share a bin, so that its sites are not recorded twice.
    for (size_t k = 0; k < (bins[1] != bins[0] ? 2u : 1u); ++k) {
      const bin_t* b = chrom.find_bin(bins[k]);
      if (!b) continue;
      for (const uint32_t s : b->sites) {  // in candidate-list order
        const uint32_t coor = rs.snvs[s].coor;
        if (coor < block.first || coor > block.last) continue;
        if (!rs.settings.regions.empty() &&
            !in_region_options(rs.settings.regions, rs.chroms.name(chr), int64_t{coor} - 1, coor))
          continue;
        // Tested before anything is recorded, because CX_jsam_bn_add would return 0 here and that
        // would enter the read table as a base.
        if (uint64_t{coor} - block.first + offset >= seq.size()) {
          ++beyond;
          continue;
        }
        CX_jsam_read_add(rs, name, seq, chr, coor, block.first, strand, offset, serial);
        // The hash is left at 0 because count_observation does not use it; CX_jsam_read_add has
        // already hashed the key for the read table.
        const jsam_obs_t o{name,  0, serial, s, coor, chr, CX_jsam_bn_add(coor, block.first, offset, seq, nullptr),
                           strand};
        count_observation<false>(rs, o, rs.evidence);
      }
    }
    offset += uint64_t{block.last} - block.first + 1;
  }
  return beyond;
}

}  // namespace corvex
