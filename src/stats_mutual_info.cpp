#include "stats_mutual_info.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "error.hpp"
#include "run_state.hpp"
#include "stats_normal.hpp"
#include "strand.hpp"
#include "timing.hpp"

namespace corvex {

void CX_base_sum(const site_t* site, uint32_t out[4], char c, message_limit* limit) {
  if (!site) {
    warn_through(limit, "error:Can't find the snv from ss!\n");
    return;
  }
  if (const snv_t* v = site->variant(c)) {
    for (int i = 0; i < 4; ++i) out[i] = v->ACGT[i];
  } else if (c == '#') {
    for (const snv_t& each : site->variants)
      for (int i = 0; i < 4; ++i) out[i] += each.ACGT[i];
  }
}

std::optional<float> mi_of(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num) {
  uint32_t t1 = 0, t2 = 0, tj = 0;
  for (int i = 0; i < 4; ++i) {
    t1 += m1[i];
    t2 += m2[i];
  }
  for (int c = 0; c < 16; ++c) tj += joint[c];
  if (int64_t{t1} < min_num || int64_t{t2} < min_num || int64_t{tj} < min_num) return std::nullopt;

  float p1[4], p2[4];
  for (int i = 0; i < 4; ++i) {
    p1[i] = static_cast<float>(m1[i]) / static_cast<float>(t1);
    p2[i] = static_cast<float>(m2[i]) / static_cast<float>(t2);
  }
  float mi = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const float pj = static_cast<float>(joint[i * 4 + j]) / static_cast<float>(tj);
      if (pj != 0 && p1[i] != 0 && p2[j] != 0) {
        const float q = pj / p1[i] / p2[j];
        mi = static_cast<float>(double{mi} + double{pj} * std::log(double{q}));
      }
    }
  return mi;
}

float CX_mi_cal_modify(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num) {
  return mi_of(joint, m1, m2, min_num).value_or(-1.0f);
}

void CX_mi_sum(site_t* site, char s, float v, int32_t STR, message_limit* limit) {
  if (!site) {
    warn_through(limit, "error:Can't find the snv for mi assigning!\n");
    return;
  }
  if (STR == 0) {
    for (snv_t& var : site->variants) {
      var.mi += v;
      var.ifmi += 1;
    }
    return;
  }
  snv_t* target = site->variant('#');
  if (!target) target = site->variant(variant_strand(STR, s));
  if (!target) return;
  target->mi += v;
  target->ifmi += 1;
}

int CX_check_snp_pair(const site_t* site1, const site_t* site2, message_limit* limit) {
  if (!site1 || !site2) {
    warn_through(limit, "error:Can't fine the snv in snp check!");
    return 0;
  }
  return site1->ifsnp == 1 && site2->ifsnp == 1;
}

void CX_mi_dis_add(mi_background& list, float v) { list.push_back(v); }

float CX_mi_dis_sd(mi_background& list, float mean) {
  float sum = 0;
  uint32_t n = 0;
  for (const float v : list) {
    const float d = v - mean;
    sum += d * d;
    ++n;
  }
  mi_background{}.swap(list);
  const float var = sum / static_cast<float>(n);
  return static_cast<float>(std::sqrt(double{var}));
}

double CX_mi_pvalue(float value, float mean, float sd) {
  double p;
  pnorm(value, mean, sd, tail_lower, 0, &p);
  return p;
}

void CX_mi_norm_test(run_state& rs, float mean, float sd, bool usable) {
  for (site_t& site : rs.snvs)
    for (snv_t& v : site.variants) {
      if (v.ifmi != 0) {
        v.mi = v.mi / static_cast<float>(v.ifmi);
      } else {
        v.mi = -1;
        v.ifmi = -1;
      }
    }
  rs.snvs.mi_fit = mi_fit_t{true, usable, mean, sd};
}

double snv_t::mip(const mi_fit_t& fit) const {
  if (ifmi < 0) return -1;
  if (ifmi == 0 || !fit.fitted) return 0;
  // A positive NaN: "%e" prints it as "nan", never "-nan".
  return fit.usable ? CX_mi_pvalue(mi, fit.mean, fit.sd) : std::numeric_limits<double>::quiet_NaN();
}

background_state background_state_of(uint32_t values, float sd) {
  if (values < 2 || !(sd > 0)) return background_state::none;
  return values < weak_background_below ? background_state::weak : background_state::ok;
}

const char* background_state_name(background_state state) {
  switch (state) {
    case background_state::ok: return "ok";
    case background_state::weak: return "weak";
    case background_state::none: break;
  }
  return "none";
}

uint32_t second_base_reads(const uint32_t counts[4]) {
  uint32_t sorted[4] = {counts[0], counts[1], counts[2], counts[3]};
  std::sort(sorted, sorted + 4);
  return sorted[2];
}

bool both_sites_vary(const uint32_t joint[16], uint32_t min_alt) {
  uint32_t first[4] = {}, second[4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      first[i] += joint[i * 4 + j];
      second[j] += joint[i * 4 + j];
    }
  return second_base_reads(first) >= min_alt && second_base_reads(second) >= min_alt;
}

namespace {

// The line that says why mip is weak or missing, and what to do.
void report_background(background_state state, uint32_t values, float sd) {
  const char* const remedy =
      "give the candidate list a known set (corvex-candidates -k), mark known polymorphisms with 1 in column 5, or "
      "check -s";
  if (state == background_state::ok) return;
  if (state == background_state::weak) {
    warn(
        "corvex: weak background: only %u MI values of pairs of two known polymorphisms (fewer than %u), so mip "
        "depends much on which polymorphisms are known; %s\n",
        values, weak_background_below, remedy);
    return;
  }
  const std::string why =
      values == 0      ? std::string("no pair of two known polymorphisms (flag 1 in column 5) got an MI value")
      : values == 1    ? std::string("only one pair of two known polymorphisms got an MI value, too few for a spread")
      : std::isnan(sd) ? format("the %u MI values of pairs of two known polymorphisms are not numbers", values)
                       : format("the %u MI values of pairs of two known polymorphisms are all equal (sd 0)", values);
  warn("corvex: no background: %s, so mip cannot be computed and is nan in every row with an MI value; %s\n",
       why.c_str(), remedy);
}

}  // namespace

namespace {

// One joint table of a pair as scored, to be credited later in table order.
struct scored_table {
  float mi;
  char strand;
  bool taken;  // scored: not refused by a total below the minimum, nor by --min-partner-alt
};

// A pair's sites and one past its last table in scored_share::tables.
struct scored_pair {
  site_t* s1;
  site_t* s2;
  uint32_t end;
};

// The pairs of one share of a block, in table order.
struct scored_share {
  std::vector<scored_pair> pairs;
  std::vector<scored_table> tables;
};

// Scores pairs [from, to) of the table into share: everything but the sums,
// which are left to credit(). Touches nothing shared but for reading.
void score(run_state& rs, uint32_t from, uint32_t to, scored_share& share) {
  share.pairs.clear();
  share.tables.clear();
  const int32_t STR = rs.STR, MIN_NUM = rs.MIN_NUM;
  const uint32_t min_partner_alt = static_cast<uint32_t>(rs.settings.min_partner_alt);
  rs.sss.visit(from, to, [&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    site_t* s1 = rs.snvs.lookup(p.chr, p.coor1);
    site_t* s2 = rs.snvs.lookup(p.chr, p.coor2);
    auto take = [&](char strand, const uint32_t joint[16], char marginal_strand) {
      uint32_t m1[4] = {0, 0, 0, 0}, m2[4] = {0, 0, 0, 0};
      if (s1) CX_base_sum(s1, m1, marginal_strand);  // a missing site is told by credit()
      if (s2) CX_base_sum(s2, m2, marginal_strand);
      const std::optional<float> mi = mi_of(joint, m1, m2, MIN_NUM);
      const bool taken = mi && (min_partner_alt == 0 || both_sites_vary(joint, min_partner_alt));
      share.tables.push_back(scored_table{mi.value_or(0.0f), strand, taken});
    };
    if (STR == 0) {
      uint32_t joint[16] = {};
      for (const pair_counts_t& t : tables)
        for (int c = 0; c < 16; ++c) joint[c] += t.joint[c];
      take('#', joint, '#');  // every variant is credited: no strand needed
    } else {
      for (const pair_counts_t& t : tables) take(t.strand, t.joint, variant_strand(STR, t.strand));
    }
    share.pairs.push_back(scored_pair{s1, s2, static_cast<uint32_t>(share.tables.size())});
  });
}

// The sums of the MI stage, credited on one thread in table order.
struct mi_sums {
  float total = 0;
  uint32_t count = 0;
  mi_background background;
  message_limit no_site{"error:Can't find the snv from ss!"}, no_snp_site{"error:Can't fine the snv in snp check!"},
      no_mi_site{"error:Can't find the snv for mi assigning!"};

  void credit(const scored_share& share, int32_t STR) {
    uint32_t t = 0;
    for (const scored_pair& p : share.pairs)
      for (; t < p.end; ++t) {
        const scored_table& x = share.tables[t];
        uint32_t unused[4] = {};
        if (!p.s1) CX_base_sum(p.s1, unused, '#', &no_site);  // tells the missing site
        if (!p.s2) CX_base_sum(p.s2, unused, '#', &no_site);
        if (!x.taken) continue;
        if (CX_check_snp_pair(p.s1, p.s2, &no_snp_site)) {
          total += x.mi;
          ++count;
          CX_mi_dis_add(background, x.mi);
        }
        CX_mi_sum(p.s1, x.strand, x.mi, STR, &no_mi_site);
        CX_mi_sum(p.s2, x.strand, x.mi, STR, &no_mi_site);
      }
  }
};

// Scores the blocks of the pair table on `workers` threads, a share of each
// block by each, while the block before is credited on the calling thread:
// the sums take every value in the order of a walk on one thread.
class mi_scorer {
 public:
  mi_scorer(run_state& rs, uint32_t workers)
      : rs_(rs), workers_(workers), shares_{std::vector<scored_share>(workers), std::vector<scored_share>(workers)} {}

  void run(mi_sums& sums) {
    const uint32_t n = static_cast<uint32_t>(rs_.sss.size());
    rs_.sss.start_drain();
    // Scores the block at `from` into shares_[k] while `meanwhile` runs here.
    auto overlap = [&](uint32_t from, uint32_t k, auto&& meanwhile) {
      std::vector<std::exception_ptr> failures(workers_);
      {
        std::vector<std::jthread> pool;
        if (from < n) score_block(from, from + std::min(n - from, mi_block_pairs), shares_[k], pool, failures);
        meanwhile();
      }
      for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
    };
    overlap(0, 0, [] {});
    for (uint32_t from = 0, k = 0; from < n; from += mi_block_pairs, k ^= 1) {
      const uint32_t to = from + std::min(n - from, mi_block_pairs);
      overlap(to, k ^ 1, [&] {
        for (const scored_share& share : shares_[k]) sums.credit(share, rs_.STR);
      });
      rs_.sss.release(to);
    }
    rs_.sss.finish_drain();
  }

 private:
  // Scores pairs [from, to) into shares: on the calling thread when there is
  // one worker, else on threads added to pool, their failures put in failures
  // (the pool's end waits for them).
  void score_block(uint32_t from, uint32_t to, std::vector<scored_share>& shares, std::vector<std::jthread>& pool,
                   std::vector<std::exception_ptr>& failures) {
    if (workers_ == 1) return score(rs_, from, to, shares[0]);
    const uint32_t per = (to - from + workers_ - 1) / workers_;
    for (uint32_t w = 0; w < workers_; ++w) {
      const uint32_t a = std::min(to, from + w * per), b = std::min(to, a + per);
      try {
        pool.emplace_back([this, a, b, &shares, &failures, w] {
          try {
            score(rs_, a, b, shares[w]);
          } catch (...) {
            failures[w] = std::current_exception();
          }
        });
      } catch (...) {  // a thread that cannot start: the block is not whole
        failures[w] = std::current_exception();
        return;
      }
    }
  }

  run_state& rs_;
  uint32_t workers_;
  std::vector<scored_share> shares_[2];  // the block being credited and the one being scored
};

}  // namespace

void CX_MI_cal_m(run_state& rs) {
  const stage_timer timer("CX_MI_cal_m", rs.settings.timing);
  float total;
  uint32_t count;
  mi_background background;
  {  // the held-back counts are reported before the summary line
    mi_sums sums;
    mi_scorer(rs, static_cast<uint32_t>(std::clamp(rs.settings.threads, 1, 256))).run(sums);
    total = sums.total;
    count = sums.count;
    background = std::move(sums.background);
  }
  const float mean = total / static_cast<float>(count);
  const float sd = CX_mi_dis_sd(background, mean);
  const background_state state = background_state_of(count, sd);
  CX_mi_norm_test(rs, mean, sd, state != background_state::none);
  rs.facts.background_mean = mean;
  rs.facts.background_sd = sd;
  rs.facts.background_pairs = count;
  rs.facts.background_state = background_state_name(state);
  warn("meanMI:%f\tsdMI:%f\n", double{mean}, double{sd});
  report_background(state, count, sd);
}

}  // namespace corvex
