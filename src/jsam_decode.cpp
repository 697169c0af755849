#include "jsam_decode.hpp"

#include <algorithm>
#include <numeric>

#include "bases.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// Whether a base of mate number mate, aligned on strand s, is counted into a
// variant on strand v. Under STR 1 a base goes to the variant on its
// fragment's strand, under any other non-zero STR to the opposite one; the
// fragment's strand is that of the first mate.
bool counts_into(const run_state& rs, char v, char s, int mate) {
  if (rs.STR == 0 || v == '#') return true;
  const bool same = v == s;
  if (rs.PAIR == 1) {
    if (rs.STR == 1) return (mate == 1 && same) || (mate == 2 && !same);
    return (mate == 1 && !same) || (mate == 2 && same);
  }
  return rs.STR == 1 ? same : !same;
}

}  // namespace

int CX_jsam_read_index(std::string_view name) {
  if (name.empty()) return 0;
  const char c = name.back();
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

namespace {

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
    split_at(text, [d](char c) { return c == d; }, out);
  } else {
    bool delim[256] = {};
    for (const char d : delims) delim[static_cast<unsigned char>(d)] = true;
    split_at(text, [&delim](char c) { return delim[static_cast<unsigned char>(c)]; }, out);
  }
  return out.size();
}

char CX_jsam_bn_add(uint32_t c, uint32_t first, uint64_t offset, std::string_view seq, uint32_t* counts) {
  const uint64_t i = uint64_t{c} - first + offset;
  if (c < first || i >= seq.size()) return 0;
  const char b = seq[i];
  if (counts) {
    if (const int32_t k = CX_base_index(b); k >= 0) ++counts[k];
  }
  return b;
}

namespace {

// The read key of a full read name: without the mate suffix.
std::string_view key_of(std::string_view name) { return name.substr(0, name.size() >= 2 ? name.size() - 2 : 0); }

// The one place where a jsam observation enters the read table.
void record_observation(run_state& rs, std::string_view name, uint64_t hash, uint32_t chr, uint32_t c, char base,
                        char strand) {
  char fragment = strand;
  if (rs.PAIR != 0 && CX_jsam_read_index(name) != 1) fragment = strand == '+' ? '-' : '+';
  rs.reads.record(key_of(name), hash, fragment, chr, read_allele_t{c, base});
}

}  // namespace

void CX_jsam_read_add(run_state& rs, std::string_view name, std::string_view seq, uint32_t chr, uint32_t c,
                      uint32_t first, char strand, uint64_t offset) {
  record_observation(rs, name, read_table::key_hash(key_of(name)), chr, c,
                     CX_jsam_bn_add(c, first, offset, seq, nullptr), strand);
}

site_finder::site_finder(const run_state& rs) {
  spans_.resize(rs.snvis.size());
  std::vector<uint32_t> order;
  for (size_t chr = 0; chr < rs.snvis.size(); ++chr) {
    uint32_t max_bin = 0;
    for (const bin_t& bin : rs.snvis[chr].bins) max_bin = std::max(max_bin, bin.bin);
    if (!rs.snvis[chr].bins.empty()) spans_[chr].resize(size_t{max_bin} + 1);
    for (const bin_t& bin : rs.snvis[chr].bins) {
      bin_span span{static_cast<uint32_t>(sites_.size()), static_cast<uint32_t>(bin.sites.size()), true};
      order = bin.sites;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return rs.snvs[a].coor < rs.snvs[b].coor; });
      span.in_order = order == bin.sites;
      for (const uint32_t s : order) {
        coors_.push_back(rs.snvs[s].coor);
        sites_.push_back(s);
      }
      spans_[chr][bin.bin] = span;
    }
  }
}

void site_finder::covered(uint32_t chr, uint32_t bin, uint32_t first, uint32_t last, std::vector<uint32_t>& out) const {
  if (chr >= spans_.size() || bin >= spans_[chr].size()) return;
  const bin_span& span = spans_[chr][bin];
  const auto b = coors_.begin() + span.begin, e = b + span.count;
  const auto lo = std::lower_bound(b, e, first), hi = std::upper_bound(lo, e, last);
  const size_t mark = out.size();
  for (auto it = lo; it != hi; ++it) out.push_back(sites_[static_cast<size_t>(it - coors_.begin())]);
  // Sites are numbered in the order the candidate list brought them, which
  // is also the order of their bin.
  if (!span.in_order) std::sort(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
}

uint32_t CX_jsam_align_find(const run_state& rs, const site_finder& finder, std::span<const jsam_block_t> blocks,
                            uint32_t chr, std::string_view name, std::string_view seq, char strand,
                            std::vector<jsam_obs_t>& out, std::vector<uint32_t>& scratch) {
  uint32_t beyond = 0;
  uint64_t offset = 0, hash = 0;
  bool hashed = false;
  for (const jsam_block_t& block : blocks) {
    scratch.clear();
    const uint32_t first_bin = block.first / 10000, last_bin = block.last / 10000;
    finder.covered(chr, first_bin, block.first, block.last, scratch);
    if (last_bin != first_bin) finder.covered(chr, last_bin, block.first, block.last, scratch);
    for (const uint32_t s : scratch) {
      const uint64_t i = uint64_t{rs.snvs[s].coor} - block.first + offset;
      if (i >= seq.size()) {
        ++beyond;
        continue;
      }
      if (!hashed) hash = read_table::key_hash(key_of(name)), hashed = true;
      out.push_back(jsam_obs_t{name, hash, s, chr, seq[i], strand});
    }
    offset += uint64_t{block.last} - block.first + 1;
  }
  return beyond;
}

void CX_jsam_obs_record(run_state& rs, std::span<const jsam_obs_t> obs) {
  // The read index is the one random access here: ask for its slot ahead.
  constexpr size_t ahead = 8;
  for (size_t i = 0; i < obs.size(); ++i) {
    if (i + ahead < obs.size()) rs.reads.prefetch_hash(obs[i + ahead].key_hash);
    const jsam_obs_t& o = obs[i];
    site_t& site = rs.snvs[o.site];
    record_observation(rs, o.name, o.key_hash, o.chr, site.coor, o.base, o.strand);
    const int32_t k = CX_base_index(o.base);
    if (k < 0) continue;
    const int mate = CX_jsam_read_index(o.name);
    for (snv_t& v : site.variants)
      if (counts_into(rs, v.strand, o.strand, mate)) ++v.ACGT[k];
  }
}

uint32_t CX_jsam_align_add(run_state& rs, const site_finder& finder, std::span<const jsam_block_t> blocks,
                           std::string_view chr_name, std::string_view name, std::string_view seq, char strand,
                           std::vector<uint32_t>& scratch, std::vector<jsam_obs_t>& found) {
  const uint32_t chr = rs.chroms.find(chr_name);
  if (chr == no_id || chr >= rs.snvis.size()) return 0;
  found.clear();
  const uint32_t beyond = CX_jsam_align_find(rs, finder, blocks, chr, name, seq, strand, found, scratch);
  CX_jsam_obs_record(rs, found);
  return beyond;
}

}  // namespace corvex
