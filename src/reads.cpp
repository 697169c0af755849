#include "reads.hpp"

namespace corvex {

void read_table::record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
  ++observations_;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->alleles.push_back(obs);
    return;
  }
  read_t& r = records_.emplace_back();
  r.strand = strand;
  r.chr = chr;
  r.name.assign(key);
  r.alleles.push_back(obs);
  index_.emplace(r.name, &r);
}

}  // namespace corvex
