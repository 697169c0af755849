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

// A site's reads of one strand as the MI stage uses them: their total and
// the share of each base, in single precision.
struct site_shares {
  uint32_t total = 0;
  float share[4] = {0, 0, 0, 0};
};
site_shares shares_of(const uint32_t m[4]);

// mi_of by the sites' shares, computed once a site: the same value to the
// bit (mi_of stays the reference).
std::optional<float> mi_of_shares(const uint32_t joint[16], const site_shares& a, const site_shares& b,
                                  int32_t min_num);

// As mi_of, with exactly -1 for a refused table.
float CX_mi_cal_modify(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num);

// Credits v to the site's variants: every variant with STR 0; otherwise its
// '#' variant, or else its variant of the strand-mode strand of s, or none.
// A missing site (nullptr) is reported (through limit, when given) and credits
// nothing.
void CX_mi_sum(site_t* site, char s, float v, int32_t STR, message_limit* limit = nullptr);

// The variants CX_mi_sum credits for a table of fragment strand s: every
// one (mi_every_variant), none (mi_no_variant), or the one at this place in
// site.variants.
inline constexpr uint32_t mi_every_variant = UINT32_MAX - 1, mi_no_variant = UINT32_MAX;
uint32_t mi_target(const site_t& site, char s, int32_t STR);
// Credits v to the variants that target (of mi_target) names.
void mi_credit(site_t& site, uint32_t target, float v);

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

// Turns every variant's credited sum into its average and records the
// background (rs.snvs.mi_fit) that gives each its p-value, mip; a variant
// never credited gets -1 in mi, ifmi and mip. Without a usable background
// (usable false) a credited variant's mip is NaN, which "%e" prints as "nan"
// and no numeric filter passes.
void CX_mi_norm_test(run_state& rs, float mean, float sd, bool usable = true);

// What the background of known-polymorphism pairs is worth: none (fewer than
// two values, or a standard deviation of 0 or NaN: mip cannot be computed),
// weak (fewer than weak_background_below values: mip moves much with the
// known set), or ok.
enum class background_state { ok, weak, none };
// Fewer background values than this make a weak background: on the bundled
// example, with a random share of the known polymorphisms kept, the spread of
// mip over repeats levels off from about this many values up.
inline constexpr uint32_t weak_background_below = 30;
background_state background_state_of(uint32_t values, float sd);
// "ok", "weak" or "none".
const char* background_state_name(background_state state);

// The reads of a site's second base: the largest of the four counts but one
// (the major base's).
uint32_t second_base_reads(const uint32_t counts[4]);
// Whether both sites of a joint table show at least min_alt reads of their
// second base among the table's reads (those the two sites share), the test
// of --min-partner-alt.
bool both_sites_vary(const uint32_t joint[16], uint32_t min_alt);

// Pairs scored per block of the MI stage: with rs.settings.threads above 1
// the workers score a block, a piece at a time as pieces come free, and in
// the next round credit its values, each worker the sites it owns, in table
// order, so that the sums come out the same at every count.
inline constexpr uint32_t mi_block_pairs = 1u << 19;

// Consumes the pair table and fills mi, ifmi and mip of every variant;
// writes the background's "meanMI" line to standard error, and one more line
// when the background is weak or none. With rs.settings.min_partner_alt N > 0
// a pair's table is scored (credited, and offered to the background) only
// when both_sites_vary(its joint counts, N).
void CX_MI_cal_m(run_state& rs);

}  // namespace corvex
