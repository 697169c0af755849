/*
 * Builds and searches the candidate tables. The site and gene tables hash their key with mix64,
 * and a lookup then compares the full key in the record, so keys that share a hash stay apart.
 * Their add methods do not look for an existing key, so find must come first wherever the key may
 * already be there.
 */
#include "sites.hpp"

#include <algorithm>

#include "bases.hpp"

namespace corvex {

uint32_t name_table::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  // The key must view the stored string, since the caller's bytes may be gone after the call.
  ids_.emplace(names_.back(), id);
  return id;
}

uint32_t name_table::find(std::string_view name) const {
  auto it = ids_.find(name);
  return it == ids_.end() ? no_id : it->second;
}

snv_t* site_t::variant(char strand) {
  for (auto& v : variants)
    if (v.strand == strand) return &v;
  return nullptr;
}

const snv_t* site_t::variant(char strand) const {
  for (const auto& v : variants)
    if (v.strand == strand) return &v;
  return nullptr;
}

count_summary snv_t::summary() const {
  count_summary c;
  CX_snv_base_count(ACGT, &c.majorN, &c.totN, &c.majorB);
  // Without reads majorR keeps its 0 instead of dividing by zero; 8 of 10 reads give 0.8.
  if (c.totN != 0) c.majorR = static_cast<float>(c.majorN) / static_cast<float>(c.totN);
  return c;
}

float snv_t::ar(const gene_table& genes) const { return gene < genes.size() ? genes[gene].ar : 0.0f; }

variant_list::variant_list(const variant_list& other)
    : more_(other.more_ ? std::make_unique<std::vector<snv_t>>(*other.more_) : nullptr), first_(other.first_) {}

variant_list& variant_list::operator=(const variant_list& other) {
  // The copy is finished before the move replaces anything, so a failed allocation leaves this
  // list unchanged.
  if (this != &other) *this = variant_list(other);
  return *this;
}

snv_t& variant_list::push_back(const snv_t& v) {
  if (!first_.listed) {
    first_ = v;
    first_.listed = 1;
    return first_;
  }
  if (!more_) more_ = std::make_unique<std::vector<snv_t>>();
  more_->push_back(v);
  return more_->back();
}

uint32_t site_table::find(uint32_t chr, uint32_t coor) const {
  return find_by(mix64(site_key(chr, coor)), [&](uint32_t e) {
    const site_t& s = (*this)[e];
    return s.coor == coor && s.chr == chr;
  });
}

uint32_t site_table::add(site_t site) {
  const uint64_t hash = mix64(site_key(site.chr, site.coor));
  return add_new(hash, std::move(site));
}

void bin_sites::push_back(uint32_t site) {
  if (listed_.empty()) {
    if (count_ == 0) first_ = site;
    if (site == first_ + count_) {
      ++count_;
      return;
    }
    listed_.reserve(size_t{count_} + 1);
    // Writes the run out before the site that breaks it: after 7, 8, 9, adding 12 (or 9 again)
    // lists all four.
    for (uint32_t i = 0; i < count_; ++i) listed_.push_back(first_ + i);
  }
  listed_.push_back(site);
}

const bin_t* chrom_t::find_bin(uint32_t bin) const {
  auto it = bin_index_.find(bin);
  return it == bin_index_.end() ? nullptr : &bins[it->second];
}

// The reference holds only until another bin is added, which may move bins.
bin_t& chrom_t::find_or_add_bin(uint32_t bin) {
  auto [it, added] = bin_index_.emplace(bin, static_cast<uint32_t>(bins.size()));
  if (added) bins.push_back(bin_t{bin, {}});
  return bins[it->second];
}

namespace {
uint64_t name_hash(std::string_view name) { return mix64(std::hash<std::string_view>{}(name)); }
}  // namespace

uint32_t gene_table::find(std::string_view name) const {
  return find_by(name_hash(name), [&](uint32_t e) { return (*this)[e].name == name; });
}

uint32_t gene_table::add(gene_t gene) {
  // Hashed before the move, which may empty gene.name.
  const uint64_t hash = name_hash(gene.name);
  return add_new(hash, std::move(gene));
}

}  // namespace corvex
