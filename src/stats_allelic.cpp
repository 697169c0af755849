/*
 * Smooths pooled read counts into one ratio per gene, then walks the site table to flag set-aside
 * variants; the gene pass comes first because it records the coordinates the second pass compares.
 */
#include "stats_allelic.hpp"

#include "error.hpp"
#include "run_state.hpp"
#include "timing.hpp"

namespace corvex {

float CX_alle_est(const run_state& rs, gene_t& gene, float alpha, float beta) {
  uint32_t major = 0, total = 0;
  for (const gene_member_t& m : gene.members) {
    const site_t* site = rs.snvs.lookup(m.chr, m.coor);
    if (!site) {
      warn("error:Can't find the site from gene in snvs\n");
      continue;
    }
    if (site->ifsnp != 1) continue;
    const snv_t* v = site->variant(gene.strand);
    if (!v) continue;
    // has_neg doubles as the latch: once set, later members fall through to the pool, so it must
    // be false on entry for a site to be set aside.
    if (gene.nsnp > 1 && !gene.has_neg) {
      gene.has_neg = true;
      gene.neg_coor = m.coor;
      gene.neg_chr = m.chr;
      continue;
    }
    const count_summary c = v->summary();
    major += c.majorN;
    total += c.totN;
  }
  // With nothing pooled this is alpha / (alpha + beta); with both at 1, 9 major reads of 10 give
  // 10 / 12, about 0.83.
  return (static_cast<float>(major) + alpha) / (static_cast<float>(total) + alpha + beta);
}

void CX_allelic_ratio(run_state& rs) {
  const stage_timer timer("CX_allelic_ratio", rs.settings.timing);
  const float alpha = 1, beta = 1;
  for (gene_t& g : rs.genes)
    g.ar = g.name == intergenic_gene ? alpha / (beta + alpha) : CX_alle_est(rs, g, alpha, beta);
  for (site_t& site : rs.snvs)
    for (snv_t& v : site.variants) {
      if (v.gene >= rs.genes.size()) {
        warn("error:Can't find the gene from snv!\n");
        continue;
      }
      const gene_t& g = rs.genes[v.gene];
      if (g.has_neg && site.chr == g.neg_chr && site.coor == g.neg_coor && v.strand == g.strand) v.ifneg = 1;
    }
}

}  // namespace corvex
