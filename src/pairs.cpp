/*
 * Turns the reads of a run into joint base counts for every two sites seen on one read, kept apart
 * by strand. CX_ss_count drains the reads, finds or adds each pair and counts into its record;
 * dump_pairs later reads the tables back. A pair has two numbers: its place within its chromosome,
 * which the hash index and the records use, and its index over the whole table in order of first
 * sight, which outside callers use. The runs translate between the two. Counts begin in a few
 * 16-bit cells inside the record and move to a full 32-bit table when they no longer fit.
 */
#include "pairs.hpp"

#include <algorithm>
#include <cstdlib>

#include "bases.hpp"
#include "error.hpp"
#include "message_limit.hpp"
#include "run_state.hpp"
#include "timing.hpp"

namespace corvex {

namespace {

// The chromosome is left out because each one has its own index. Every step can be undone (the xor
// with a shift, the odd multipliers), so two different pairs never share a full 64-bit hash.
uint64_t pair_hash(uint32_t coor1, uint32_t coor2) {
  uint64_t h = uint64_t{coor1} << 32 | coor2;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The candidate flag of a pair's site; a site that is not a candidate counts
// as 0 (every observed site is one, so this is a check).
int32_t pair_site_flag(const run_state& rs, uint32_t chr, uint32_t coor, message_limit& missing) {
  if (const site_t* s = rs.snvs.lookup(chr, coor)) return s->ifsnp;
  missing.warn("error:Can't find snv in ss!i\n");
  return 0;
}

}  // namespace

int CX_joint_count(uint16_t joint[16], char base1, char base2) {
  const int32_t i = CX_base_index(base1), j = CX_base_index(base2);
  if (i < 0 || j < 0) return -1;
  const int cell = i * 4 + j;
  // The increment wraps 65,535 to 0, and only then is the cell returned. So -1 stands both for a
  // plain count and for a read left uncounted.
  return ++joint[cell] == 0 ? cell : -1;
}

pair_table::pair_table() = default;
pair_table::~pair_table() = default;
pair_table::pair_table(pair_table&&) noexcept = default;
pair_table& pair_table::operator=(pair_table&&) noexcept = default;

uint32_t pair_table::find_on(const chrom_pairs& c, uint32_t coor1, uint32_t coor2) const {
  return c.index.find(pair_hash(coor1, coor2), [&](uint32_t at) {
    const record_t& p = c.record(at);
    return p.coor1 == coor1 && p.coor2 == coor2;
  });
}

uint32_t pair_table::find(uint32_t chr, uint32_t coor1, uint32_t coor2) const {
  const chrom_pairs* c = chrom(chr);
  if (!c) return npos;
  const uint32_t at = find_on(*c, coor1, coor2);
  return at == npos ? npos : index_of(*c, at);
}

// Returns the pair's place within its chromosome, not its index in the table; find_or_add converts
// it. The index calls `add` only for a new key, so a record and its run entry are made once per
// pair.
uint32_t pair_table::find_or_add_on(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added) {
  if (chr >= chroms_.size()) chroms_.resize(size_t{chr} + 1);
  if (!chroms_[chr]) chroms_[chr] = std::make_unique<chrom_pairs>();
  chrom_pairs& c = *chroms_[chr];
  const auto same = [&](uint32_t at) {
    const record_t& p = c.record(at);
    return p.coor1 == coor1 && p.coor2 == coor2;
  };
  const auto add = [&] {
    // Stops one short of npos, so that no pair's index can be mistaken for "not found".
    if (size_ == npos - 1) fail_table_full("site pairs");
    // Records are added in whole chunks, so growth never moves the earlier ones.
    if (c.size % chunk_size == 0) c.chunks.push_back(std::make_unique<record_t[]>(chunk_size));
    const uint32_t at = c.size++;
    record_t& p = c.record(at);
    p.coor1 = coor1;
    p.coor2 = coor2;
    // A run is a stretch of pairs added one after another on the same chromosome. Adding pairs on
    // chromosomes 0, 0, 1, 0 makes three runs, with starts 0, 2 and 3, and chromosome 0 lists runs
    // 0 and 2. The run's number is taken before the run is appended, so it is the position it will
    // get.
    if (runs_.empty() || runs_.back().chr != chr) {
      c.runs.push_back(static_cast<uint32_t>(runs_.size()));
      runs_.push_back(run{chr, at, 0, size_});
    }
    ++runs_.back().count;
    ++size_;
    return at;
  };
  return c.index.find_or_add(pair_hash(coor1, coor2), same, add, added);
}

uint32_t pair_table::find_or_add(uint32_t chr, uint32_t coor1, uint32_t coor2, bool* added) {
  const uint32_t at = find_or_add_on(chr, coor1, coor2, added);
  return index_of(*chroms_[chr], at);
}

// The runs of a chromosome number its pairs in order: the last run that
// starts at or before `at` holds it.
uint32_t pair_table::index_of(const chrom_pairs& c, uint32_t at) const {
  // With pairs added on chromosomes 0, 0, 1, 0, place 2 of chromosome 0 falls in run 2 (first 2,
  // start 3) and gives index 3. A chromosome's first run starts at place 0, so an existing place
  // has a run before r.
  const auto r = std::upper_bound(c.runs.begin(), c.runs.end(), at,
                                  [&](uint32_t x, uint32_t k) { return x < runs_[k].first; });
  const run& in = runs_[*(r - 1)];
  return in.start + (at - in.first);
}

// The inverse of index_of, searching the runs of the whole table by start. i must be below size():
// this is not checked, and an empty table has no run to step back to.
std::pair<uint32_t, uint32_t> pair_table::place_of(uint32_t i) const {
  const auto r = std::upper_bound(runs_.begin(), runs_.end(), i, [](uint32_t x, const run& k) { return x < k.start; });
  const run& in = *(r - 1);
  return {in.chr, in.first + (i - in.start)};
}

pair_t pair_table::operator[](uint32_t i) const {
  const auto [chr, at] = place_of(i);
  const record_t& p = chroms_[chr]->record(at);
  return pair_t{p.coor1, p.coor2, chr};
}

void pair_table::count(uint32_t i, char strand, char base1, char base2) {
  const auto [chr, at] = place_of(i);
  count_into(*chroms_[chr], at, strand, base1, base2);
}

// `at` is the place find_or_add_on returned, not a table index. Using it directly saves the search
// through the runs that count() makes.
void pair_table::count_on(uint32_t chr, uint32_t at, char strand, char base1, char base2) {
  count_into(*chroms_[chr], at, strand, base1, base2);
}

namespace {

uint32_t wide_number(const uint16_t count[2]) { return uint32_t{count[0]} | uint32_t{count[1]} << 16; }

}  // namespace

// Moves the inline cells of p into full tables of their own.
void pair_table::widen(chrom_pairs& c, record_t& p) {
  if (c.wide.size() >= UINT32_MAX) fail_table_full("site pairs");
  wide_t& w = c.wide.emplace_back();
  // A cell id holds the strand slot above its low four bits and the base cell in them: id 22 is
  // slot 1, cell 6.
  for (uint8_t k = 0; k < p.used; ++k) w.joint[p.cell[k] >> 4][p.cell[k] & 15] = p.count[k];
  const auto n = static_cast<uint32_t>(c.wide.size() - 1);
  // The inline counts must be copied before this point, because their space now holds the wide
  // table's number in two halves: 70,000 is stored as 4,464 and 1.
  p.used = wide;
  p.count[0] = static_cast<uint16_t>(n);
  p.count[1] = static_cast<uint16_t>(n >> 16);
}

void pair_table::count_into(chrom_pairs& c, uint32_t at, char strand, char base1, char base2) {
  record_t& p = c.record(at);
  // k ends at the strand's own slot, at the first free one, or at 2 when both belong to other
  // strands.
  int k = 0;
  while (k < 2 && p.strand[k] != 0 && p.strand[k] != strand) ++k;
  const int32_t row = CX_base_index(base1), col = CX_base_index(base2);
  if (k == 2) {  // a third strand byte: kept aside at full width
    p.more = 1;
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
  // The strand is recorded before the bases are checked, so a read with an N still gives its
  // strand a table, possibly all zero.
  p.strand[k] = strand;
  if (row < 0 || col < 0) return;
  const auto id = static_cast<uint8_t>(k * 16 + row * 4 + col);
  if (p.used != wide) {
    uint8_t e = 0;
    while (e < p.used && p.cell[e] != id) ++e;
    // A cell already at 65,535 passes both this test and the next one, and so leads to widen, as
    // does a new cell when the inline ones are used up.
    if (e < p.used && p.count[e] < UINT16_MAX) {
      ++p.count[e];
      return;
    }
    if (e == p.used && e < inline_cells) {
      p.cell[e] = id;
      p.count[e] = 1;
      ++p.used;
      return;
    }
    widen(c, p);
  }
  // Also reached straight after widen, so the read that did not fit inline is counted here: a cell
  // of 65,535 becomes 65,536.
  uint32_t& n = c.wide[wide_number(p.count)].joint[k][id & 15];
  if (n == UINT32_MAX) fail_table_full("joint counts");
  ++n;
}

// Appends to out without clearing it. Strands come in order of first sight, the two in the record
// before those set aside, and cells with no inline entry stay 0.
void pair_table::counts_on(const chrom_pairs& c, uint32_t at, std::vector<pair_counts_t>& out) {
  const record_t& p = c.record(at);
  for (int k = 0; k < 2 && p.strand[k] != 0; ++k) {
    pair_counts_t& t = out.emplace_back();
    t.strand = p.strand[k];
    if (p.used == wide) {
      const wide_t& w = c.wide[wide_number(p.count)];
      for (int cell = 0; cell < 16; ++cell) t.joint[cell] = w.joint[k][cell];
    } else {
      for (uint8_t e = 0; e < p.used; ++e)
        if (p.cell[e] >> 4 == k) t.joint[p.cell[e] & 15] = p.count[e];
    }
  }
  if (p.more) {
    const auto& more = c.more.at(at);
    out.insert(out.end(), more.begin(), more.end());
  }
}

void pair_table::counts(uint32_t i, std::vector<pair_counts_t>& out) const {
  const auto [chr, at] = place_of(i);
  counts_on(*chroms_[chr], at, out);
}

// Chunks count in full, even when the last is partly filled; the tables of further strands are not
// included.
size_t pair_table::bytes_held() const {
  size_t n = runs_.capacity() * sizeof(run) + chroms_.capacity() * sizeof(chroms_[0]);
  for (const auto& c : chroms_)
    if (c)
      n += sizeof(chrom_pairs) + c->chunks.size() * chunk_size * sizeof(record_t) + c->index.bytes_held() +
           c->wide.size() * sizeof(wide_t) + c->runs.capacity() * sizeof(uint32_t);
  return n;
}

std::pair<int32_t, int32_t> pair_site_flags(const run_state& rs, const pair_t& p) {
  const site_t* s1 = rs.snvs.lookup(p.chr, p.coor1);
  const site_t* s2 = rs.snvs.lookup(p.chr, p.coor2);
  return {s1 ? s1->ifsnp : 0, s2 ? s2->ifsnp : 0};
}

void CX_ss_count(run_state& rs) {
  const stage_timer timer("CX_ss_count", rs.settings.timing);
  pair_table& sss = rs.sss;
  message_limit missing("error:Can't find snv in ss!i");
  // Taken before the drain, which empties the reads, as are the figures of the timing message.
  rs.facts.cross_chromosome_reads = rs.reads.cross_chromosome();
  if (rs.settings.timing) {
    const size_t observations = rs.reads.observations(), bytes = rs.reads.bytes_held();
    warn("[timing] reads: %zu records, %zu observations in %zu bytes (%.1f bytes per observation)\n", rs.reads.size(),
         observations, bytes, observations ? static_cast<double>(bytes) / static_cast<double>(observations) : 0.0);
  }
  // A read with n observations on one chromosome adds n(n - 1)/2 counts: four give six, but three
  // on one chromosome and one on another give three.
  rs.reads.drain([&](const read_t& r) {
    const auto& obs = r.alleles;  // in recording order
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
        const uint32_t at = sss.find_or_add_on(chr, lo.coor, hi.coor, &added);
        if (added) {  // the flags are looked up again when needed; here only a missing site is told
          pair_site_flag(rs, chr, lo.coor, missing);
          pair_site_flag(rs, chr, hi.coor, missing);
        }
        sss.count_on(chr, at, r.strand, lo.base, hi.base);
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
    const pair_t p = rs.sss[i];
    const auto [ifsnp1, ifsnp2] = pair_site_flags(rs, p);
    // counts() appends, so without this the strands of earlier pairs would be printed again under
    // this one.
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
