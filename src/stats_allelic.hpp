#pragma once
// Per-gene allelic ratios pooled over the gene's known polymorphisms.

namespace corvex {

struct run_state;
struct gene_t;

// The gene's ratio (major reads + alpha) / (all reads + alpha + beta), in
// single precision, pooled over its members that are known polymorphisms
// with a variant on the gene's strand. A gene with more than one known
// polymorphism sets the first usable one aside (has_neg, neg_coor, neg_chr)
// and leaves it out of the pool.
float CX_alle_est(const run_state& rs, gene_t& gene, float alpha, float beta);

// Fills ar of every gene (and so of every variant), and ifneg of set-aside
// polymorphisms.
// Genes named intergenic_gene ("Inte") get 0.5 and set nothing aside.
void CX_allelic_ratio(run_state& rs);

}  // namespace corvex
