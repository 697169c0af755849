#include "sites.hpp"

namespace corvex {

uint32_t name_table::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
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

uint32_t site_table::find(uint32_t chr, uint32_t coor) const {
  auto it = index_.find(site_key(chr, coor));
  return it == index_.end() ? no_id : it->second;
}

uint32_t site_table::add(site_t site) {
  const uint64_t key = site_key(site.chr, site.coor);
  const uint32_t i = append(std::move(site));
  index_.emplace(key, i);
  return i;
}

const bin_t* chrom_t::find_bin(uint32_t bin) const {
  auto it = bin_index_.find(bin);
  return it == bin_index_.end() ? nullptr : &bins[it->second];
}

bin_t& chrom_t::find_or_add_bin(uint32_t bin) {
  auto [it, added] = bin_index_.emplace(bin, static_cast<uint32_t>(bins.size()));
  if (added) bins.push_back(bin_t{bin, {}});
  return bins[it->second];
}

uint32_t gene_table::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? no_id : it->second;
}

uint32_t gene_table::add(gene_t gene) {
  std::string name = gene.name;
  const uint32_t i = append(std::move(gene));
  index_.emplace(std::move(name), i);
  return i;
}

}  // namespace corvex
