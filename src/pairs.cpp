#include "pairs.hpp"

#include <cstdlib>

#include "bases.hpp"
#include "error.hpp"
#include "message_limit.hpp"
#include "progress.hpp"
#include "run_state.hpp"
#include "timing.hpp"

namespace corvex {

namespace {

uint64_t pair_hash(uint32_t chr, uint32_t coor1, uint32_t coor2) {
  uint64_t h = (uint64_t{coor1} << 32 | coor2) ^ (uint64_t{chr} * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

bool has_key(const pair_t& p, uint32_t chr, uint32_t coor1, uint32_t coor2) {
  return p.coor1 == coor1 && p.coor2 == coor2 && p.chr == chr;
}

// The candidate flag of a pair's site; a site that is not a candidate counts
// as 0 (every observed site is one, so this is a check).
int32_t pair_site_flag(const run_state& rs, uint32_t chr, uint32_t coor, message_limit& missing) {
  if (const site_t* s = rs.snvs.lookup(chr, coor)) return s->ifsnp;
  missing.warn("error:Can't find snv in ss!i\n");
  return 0;
}

// The pair updates of a read of n observations: one for every two.
uint64_t updates_of(size_t n) { return uint64_t{n} * (n - 1) / 2; }

}  // namespace

int CX_joint_count(uint16_t joint[16], char base1, char base2) {
  const int32_t i = CX_base_index(base1), j = CX_base_index(base2);
  if (i < 0 || j < 0) return -1;
  const int cell = i * 4 + j;
  return ++joint[cell] == 0 ? cell : -1;
}

uint32_t pair_table::find(uint32_t chr, uint32_t coor1, uint32_t coor2) const {
  return index_.find(pair_hash(chr, coor1, coor2), [&](uint32_t i) { return has_key((*this)[i], chr, coor1, coor2); });
}

uint32_t pair_table::find_or_add(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added) {
  const auto same = [&](uint32_t i) { return has_key((*this)[i], chr, coor1, coor2); };
  const auto add = [&] {
    if (size_ == npos - 1) fail_table_full("site pairs");
    if (size_ % chunk_size == 0) chunks_.push_back(std::make_unique<pair_t[]>(chunk_size));
    const uint32_t i = size_++;
    pair_t& p = (*this)[i];
    p.coor1 = coor1;
    p.coor2 = coor2;
    p.chr = chr;
    return i;
  };
  return index_.find_or_add(pair_hash(chr, coor1, coor2), same, add, added);
}

void pair_table::count(uint32_t i, char strand, char base1, char base2) {
  pair_t& p = (*this)[i];
  int k = 0;
  while (k < 2 && p.strand[k] != 0 && p.strand[k] != strand) ++k;
  if (k < 2) {
    p.strand[k] = strand;
    const int wrapped = CX_joint_count(p.low[k], base1, base2);
    if (wrapped >= 0) {
      p.carry |= static_cast<uint8_t>(1u << k);
      ++high_[uint64_t{i} * 2 + static_cast<uint64_t>(k)][static_cast<size_t>(wrapped)];
    }
    return;
  }
  // A third strand byte: kept aside at full width.
  p.more = 1;
  std::vector<pair_counts_t>& more = more_[i];
  pair_counts_t* t = nullptr;
  for (auto& m : more)
    if (m.strand == strand) t = &m;
  if (!t) {
    t = &more.emplace_back();
    t->strand = strand;
  }
  const int32_t r = CX_base_index(base1), c = CX_base_index(base2);
  if (r >= 0 && c >= 0) ++t->joint[r * 4 + c];
}

void pair_table::counts(uint32_t i, std::vector<pair_counts_t>& out) const {
  const pair_t& p = (*this)[i];
  for (int k = 0; k < 2 && p.strand[k] != 0; ++k) {
    pair_counts_t& t = out.emplace_back();
    t.strand = p.strand[k];
    for (int c = 0; c < 16; ++c) t.joint[c] = p.low[k][c];
    if (p.carry & (1u << k)) {
      const auto& high = high_.at(uint64_t{i} * 2 + static_cast<uint64_t>(k));
      for (int c = 0; c < 16; ++c) t.joint[c] += uint32_t{high[static_cast<size_t>(c)]} << 16;
    }
  }
  if (p.more) {
    const auto& more = more_.at(i);
    out.insert(out.end(), more.begin(), more.end());
  }
}

void CX_ss_count(run_state& rs) {
  const stage_timer timer("CX_ss_count", rs.settings.timing);
  pair_table& sss = rs.sss;
  message_limit missing("error:Can't find snv in ss!i");
  rs.facts.cross_chromosome_reads = rs.reads.cross_chromosome();
  // Dense lists make this stage long: on a terminal a line shows how far it is.
  progress_line progress(stderr);
  uint64_t updates = 0, done = 0;
  if (progress.enabled()) rs.reads.visit([&](const read_t& r) { updates += updates_of(r.alleles.size()); });
  rs.reads.drain([&](const read_t& r) {
    const auto& obs = r.alleles;  // in recording order
    done += updates_of(obs.size());
    if (progress.due()) progress.draw_pair_updates(done, updates);
    for (size_t a = 0; a < obs.size(); ++a)
      for (size_t b = a + 1; b < obs.size(); ++b) {
        // Sites on two chromosomes make no pair.
        const uint32_t chr = obs[a].chr;
        if (obs[b].chr != chr) continue;
        // Equal coordinates put the later observation in the row.
        const bool first_lower = obs[a].coor < obs[b].coor;
        const read_allele_t& lo = first_lower ? obs[a] : obs[b];
        const read_allele_t& hi = first_lower ? obs[b] : obs[a];
        bool added;
        const uint32_t i = sss.find_or_add(chr, lo.coor, hi.coor, &added);
        if (added) {
          const int32_t f1 = pair_site_flag(rs, chr, lo.coor, missing);
          const int32_t f2 = pair_site_flag(rs, chr, hi.coor, missing);
          sss[i].ifsnp1 = f1;
          sss[i].ifsnp2 = f2;
        }
        sss.count(i, r.strand, lo.base, hi.base);
      }
  });
  if (rs.settings.timing) warn("[timing] pairs: %zu in %zu bytes\n", sss.size(), sss.bytes_held());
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
    const pair_t& p = rs.sss[i];
    tables.clear();
    rs.sss.counts(i, tables);
    for (const pair_counts_t& t : tables) {
      std::fprintf(out, "%s\t%u\t%u\t%d\t%d\t%c", rs.chroms.name(p.chr).c_str(), p.coor1, p.coor2, p.ifsnp1, p.ifsnp2,
                   t.strand);
      for (uint32_t c : t.joint) std::fprintf(out, "\t%u", c);
      std::fputc('\n', out);
    }
  }
}

}  // namespace corvex
