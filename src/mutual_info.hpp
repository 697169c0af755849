#pragma once
// Mutual information of every site pair, its background of known
// polymorphism pairs, and the per-variant averages and p-values.
#include <cstdint>
#include <optional>
#include <vector>

#include "message_limit.hpp"
#include "sites.hpp"

namespace corvex {

struct run_state;

// Adds into out (zero on entry) the A, C, G, T counts of the site for strand
// c: those of its variant of strand c; for '#' without such a variant, the
// sum over all its variants; otherwise nothing. A missing site (nullptr) is
// reported (through limit, when given) and leaves out at zero.
void CX_base_sum(const site_t* site, uint32_t out[4], char c, message_limit* limit = nullptr);

// The MI of a joint table (cell 4 i + j: base i at the first site, base j at
// the second) with the per-site marginals m1 and m2, in nats, by the
// single-precision steps of the table's scoring; none when a total is below
// min_num.
std::optional<float> mi_of(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num);

// As mi_of, with exactly -1 for a refused table.
float CX_mi_cal_modify(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num);

// Credits v to the site's variants: every variant with STR 0; otherwise its
// '#' variant, or else its variant of the strand-mode strand of s, or none.
// A missing site (nullptr) is reported (through limit, when given) and credits
// nothing.
void CX_mi_sum(site_t* site, char s, float v, int32_t STR, message_limit* limit = nullptr);

// 1 when both sites are candidates flagged ifsnp 1, else 0; a missing site
// (nullptr) is reported (through limit, when given).
int CX_check_snp_pair(const site_t* site1, const site_t* site2, message_limit* limit = nullptr);

// The MI values of pairs of two known polymorphisms, in the order found.
using mi_background = std::vector<float>;

// Appends v to the background.
void CX_mi_dis_add(mi_background& list, float v);

// The population standard deviation of the background around mean, in single
// precision; releases the list.
float CX_mi_dis_sd(mi_background& list, float mean);

// The lower-tail normal probability of value under (mean, sd).
double CX_mi_pvalue(float value, float mean, float sd);

// Turns every variant's credited sum into its average and p-value; a variant
// never credited gets -1 in mi, ifmi and mip.
void CX_mi_norm_test(run_state& rs, float mean, float sd);

// Consumes the pair table and fills mi, ifmi and mip of every variant;
// writes the background's "meanMI" line to standard error.
void CX_MI_cal_m(run_state& rs);

}  // namespace corvex
