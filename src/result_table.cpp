#include "result_table.hpp"

#include "run_state.hpp"

namespace corvex {

bool CX_print_snvs(const run_state& rs, FILE* out) {
  bool ok = std::fputs(result_header, out) >= 0;
  for (const site_t& site : rs.snvs) {
    const char* chr = rs.chroms.name(site.chr).c_str();
    for (const snv_t& v : site.variants) {
      const gene_t& gene = rs.genes[v.gene];
      const count_summary c = v.summary();
      const int n = std::fprintf(
          out, "%s\t%u\t%c\t%d\t%s\t%c\t%c\t%c\t%c\t%u\t%u\t%f\t%d\t%f\t%e\t%f\t%d\t%d\t%f\t%s\t%u\t%u\t%u\t%u\n", chr,
          site.coor, v.strand, site.ifsnp, gene.name.c_str(), v.refB, v.upB, v.downB, c.majorB, c.majorN, c.totN,
          static_cast<double>(c.majorR), v.ifmi, static_cast<double>(v.mi), v.mip(rs.snvs.mi_fit),
          static_cast<double>(gene.ar), v.ifneg, v.iflm, v.lmp, v.type, v.ACGT[0], v.ACGT[1], v.ACGT[2], v.ACGT[3]);
      ok = ok && n >= 0;
    }
  }
  return ok;
}

}  // namespace corvex
