#include "stats_mutual_info.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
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

site_shares shares_of(const uint32_t m[4]) {
  site_shares s;
  for (int i = 0; i < 4; ++i) s.total += m[i];
  for (int i = 0; i < 4; ++i) s.share[i] = static_cast<float>(m[i]) / static_cast<float>(s.total);
  return s;
}

std::optional<float> mi_of_shares(const uint32_t joint[16], const site_shares& a, const site_shares& b,
                                  int32_t min_num) {
  // The cells with reads, in cell order; with no reads at all every cell
  // takes part (its share is 0 / 0).
  uint32_t tj = 0;
  uint8_t cells[16];
  uint32_t k = 0;
  for (uint8_t c = 0; c < 16; ++c) {
    tj += joint[c];
    cells[k] = c;
    k += joint[c] != 0 ? 1 : 0;
  }
  if (int64_t{a.total} < min_num || int64_t{b.total} < min_num || int64_t{tj} < min_num) return std::nullopt;
  if (tj == 0)
    for (k = 0; k < 16; ++k) cells[k] = static_cast<uint8_t>(k);
  float mi = 0;
  for (uint32_t x = 0; x < k; ++x) {
    const uint8_t c = cells[x];
    const float pj = static_cast<float>(joint[c]) / static_cast<float>(tj);
    const float p1 = a.share[c / 4], p2 = b.share[c % 4];
    if (pj != 0 && p1 != 0 && p2 != 0) {
      const float q = pj / p1 / p2;
      mi = static_cast<float>(double{mi} + double{pj} * std::log(double{q}));
    }
  }
  return mi;
}

float CX_mi_cal_modify(const uint32_t joint[16], const uint32_t m1[4], const uint32_t m2[4], int32_t min_num) {
  return mi_of(joint, m1, m2, min_num).value_or(-1.0f);
}

uint32_t mi_target(const site_t& site, char s, int32_t STR) {
  if (STR == 0) return mi_every_variant;
  const auto place = [&](char strand) {
    for (uint32_t i = 0; i < site.variants.size(); ++i)
      if (site.variants[i].strand == strand) return i;
    return mi_no_variant;
  };
  const uint32_t unstranded = place('#');
  return unstranded != mi_no_variant ? unstranded : place(variant_strand(STR, s));
}

void mi_credit(site_t& site, uint32_t target, float v) {
  const auto credit = [v](snv_t& var) {
    var.mi += v;
    var.ifmi += 1;
  };
  if (target == mi_every_variant) {
    for (snv_t& var : site.variants) credit(var);
  } else if (target != mi_no_variant) {
    credit(site.variants[target]);
  }
}

void CX_mi_sum(site_t* site, char s, float v, int32_t STR, message_limit* limit) {
  if (!site) {
    warn_through(limit, "error:Can't find the snv for mi assigning!\n");
    return;
  }
  mi_credit(*site, mi_target(*site, s, STR), v);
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

// The worker that credits a site: by 64-base stretches, so that each
// worker's sites lie together and every worker gets some of a block's.
uint32_t owner_of(uint32_t chr, uint32_t coor, uint32_t owners) {
  return static_cast<uint32_t>(((mix64(site_key(chr, coor >> 6)) >> 32) * owners) >> 32);
}

// What a worker keeps of one site for tables of one fragment strand: the
// site (no_id when the pair's coordinate is not a candidate), the worker
// that credits it, the variants credited (of mi_target) and the shares of
// the reads of the marginal strand.
struct site_marginal {
  uint32_t site = no_id;
  uint32_t owner = 0;
  uint32_t target = mi_no_variant;
  site_shares shares;
};

// The sites a worker has met lately, by coordinate and strands:
// the pairs of one site lie close together in the table, so most lookups
// are answered here without the site index. Two ways a bucket, by
// coordinate; a miss overwrites the way filled the longer ago.
class marginal_cache {
 public:
  marginal_cache(const site_table& snvs, int32_t STR, uint32_t owners)
      : snvs_(snvs), STR_(STR), owners_(owners), buckets_(bucket_count) {}

  // The site at (chr, coor) for a table of fragment strand t: its
  // variants credited, and the shares of its reads of marginal strand c as
  // CX_base_sum gives them.
  site_marginal get(uint32_t chr, uint32_t coor, char t, char c) {
    const uint64_t key = site_key(chr, coor);
    const uint16_t strands = static_cast<uint16_t>(static_cast<unsigned char>(t) << 8 | static_cast<unsigned char>(c));
    bucket& b = buckets_[mix64(key) & (bucket_count - 1)];
    for (const slot& s : b.ways)
      if (s.filled && s.key == key && s.strands == strands) return s.value;
    slot& s = b.ways[b.next];
    b.next ^= 1;
    uint32_t m[4] = {0, 0, 0, 0};
    s.value.site = snvs_.find(chr, coor);
    s.value.target = mi_no_variant;
    if (s.value.site != no_id) {
      const site_t& site = snvs_[s.value.site];
      CX_base_sum(&site, m, c);  // a missing site is told in order later
      s.value.target = mi_target(site, t, STR_);
    }
    s.value.shares = shares_of(m);
    s.value.owner = owner_of(chr, coor, owners_);
    s.key = key;
    s.strands = strands;
    s.filled = true;
    return s.value;
  }

 private:
  // A site's two ways: the tables of both fragment strands of a pair find
  // their site in the same bucket.
  static constexpr size_t bucket_count = 2048;
  struct slot {
    uint64_t key = 0;
    uint16_t strands = 0;  // table strand << 8 | marginal strand
    bool filled = false;
    site_marginal value;
  };
  struct bucket {
    slot ways[2];
    uint8_t next = 0;  // the way the next miss fills
  };
  const site_table& snvs_;
  int32_t STR_;
  uint32_t owners_;
  std::vector<bucket> buckets_;
};

// An MI value credited to variants of a site (its index; the variants of
// mi_target), waiting for the worker that owns the site.
struct site_credit {
  uint32_t site;
  uint32_t target;
  float mi;
};

// A table of a pair with a missing site, whose messages are written on one
// thread in table order.
struct missing_sites {
  bool first, second;  // which site is missing
  bool taken;          // scored: the later steps meet the missing site too
};

// What is made of one piece of a block: the credits by owning worker, and
// the background values and the tables with missing sites, each in table
// order.
struct scored_piece {
  std::vector<std::vector<site_credit>> credits;
  std::vector<float> background;
  std::vector<missing_sites> missing;
};

// Scores pairs [from, to) of the table into piece. Touches nothing shared
// but for reading.
void score(const run_state& rs, uint32_t from, uint32_t to, marginal_cache& cache, scored_piece& piece) {
  for (std::vector<site_credit>& c : piece.credits) c.clear();
  piece.background.clear();
  piece.missing.clear();
  const int32_t STR = rs.STR, MIN_NUM = rs.MIN_NUM;
  const uint32_t min_partner_alt = static_cast<uint32_t>(rs.settings.min_partner_alt);
  rs.sss.visit(from, to, [&](const pair_t& p, const std::vector<pair_counts_t>& tables) {
    auto take = [&](char strand, const uint32_t joint[16], char marginal_strand) {
      const site_marginal a = cache.get(p.chr, p.coor1, strand, marginal_strand);
      const site_marginal b = cache.get(p.chr, p.coor2, strand, marginal_strand);
      const std::optional<float> mi = mi_of_shares(joint, a.shares, b.shares, MIN_NUM);
      const bool taken = mi && (min_partner_alt == 0 || both_sites_vary(joint, min_partner_alt));
      if (a.site == no_id || b.site == no_id)
        piece.missing.push_back(missing_sites{a.site == no_id, b.site == no_id, taken});
      if (!taken) return;
      if (a.site != no_id && b.site != no_id && CX_check_snp_pair(&rs.snvs[a.site], &rs.snvs[b.site]))
        piece.background.push_back(*mi);
      if (a.site != no_id && a.target != mi_no_variant) piece.credits[a.owner].push_back({a.site, a.target, *mi});
      if (b.site != no_id && b.target != mi_no_variant) piece.credits[b.owner].push_back({b.site, b.target, *mi});
    };
    if (STR == 0) {
      uint32_t joint[16] = {};
      for (const pair_counts_t& t : tables)
        for (int c = 0; c < 16; ++c) joint[c] += t.joint[c];
      take('#', joint, '#');  // every variant is credited: no strand needed
    } else {
      for (const pair_counts_t& t : tables) take(t.strand, t.joint, variant_strand(STR, t.strand));
    }
  });
}

// The sums of the background and the messages of missing sites, taken on
// one thread in table order.
struct mi_sums {
  float total = 0;
  uint32_t count = 0;
  mi_background background;
  message_limit no_site{"error:Can't find the snv from ss!"}, no_snp_site{"error:Can't fine the snv in snp check!"},
      no_mi_site{"error:Can't find the snv for mi assigning!"};

  void take(const scored_piece& piece, int32_t STR) {
    for (const float v : piece.background) {
      total += v;
      ++count;
      CX_mi_dis_add(background, v);
    }
    for (const missing_sites& m : piece.missing) {
      uint32_t unused[4] = {};
      if (m.first) CX_base_sum(nullptr, unused, '#', &no_site);
      if (m.second) CX_base_sum(nullptr, unused, '#', &no_site);
      if (!m.taken) continue;
      CX_check_snp_pair(nullptr, nullptr, &no_snp_site);
      if (m.first) CX_mi_sum(nullptr, '#', 0, STR, &no_mi_site);
      if (m.second) CX_mi_sum(nullptr, '#', 0, STR, &no_mi_site);
    }
  }
};

// Scores the pair table block by block on `workers` threads (the calling
// one among them) in rounds: in round r each worker credits the values of
// block r - 1 to the sites it owns, from every piece in table order, and
// then scores pieces of block r as they come free; between rounds, on one
// thread, the background and the messages of block r are taken in table
// order and its records released. Every variant and the background take
// their values in the order of a walk on one thread.
class mi_scorer {
 public:
  mi_scorer(run_state& rs, uint32_t workers)
      : rs_(rs), workers_(workers), pieces_per_block_(workers == 1 ? 1 : 16 * workers), failures_(workers) {
    for (std::vector<scored_piece>& block : pieces_) {
      block.resize(pieces_per_block_);
      for (scored_piece& p : block) p.credits.resize(workers);
    }
    caches_.reserve(workers);
    for (uint32_t w = 0; w < workers; ++w) caches_.emplace_back(rs.snvs, rs.STR, workers);
  }

  void run(mi_sums& sums) {
    n_ = static_cast<uint32_t>(rs_.sss.size());
    blocks_ = (n_ + mi_block_pairs - 1) / mi_block_pairs;
    rs_.sss.start_drain();
    uint32_t round = 0;
    auto between_rounds = [&]() noexcept {
      try {
        if (!failed_ && round < blocks_) {
          for (const scored_piece& piece : pieces_[round % 2]) sums.take(piece, rs_.STR);
          rs_.sss.release(block_end(round));
        }
      } catch (...) {
        between_failure_ = std::current_exception();
        failed_ = true;
      }
      stop_ = failed_;
      next_piece_ = 0;
      ++round;
    };
    if (workers_ == 1) {
      while (round <= blocks_ && !stop_) {
        work(0, round);
        between_rounds();
      }
    } else {
      std::barrier sync(static_cast<std::ptrdiff_t>(workers_), between_rounds);
      auto worker = [&](uint32_t w) {
        for (uint32_t r = 0; r <= blocks_ && !stop_; ++r) {
          work(w, r);
          sync.arrive_and_wait();
        }
      };
      std::vector<std::jthread> pool;
      for (uint32_t w = 1; w < workers_; ++w) {
        try {
          pool.emplace_back(worker, w);
        } catch (...) {  // a thread that cannot start: the stage is not whole
          failures_[w] = std::current_exception();
          failed_ = true;
          for (uint32_t missing = w; missing < workers_; ++missing) sync.arrive_and_drop();
          break;
        }
      }
      worker(0);
      pool.clear();
    }
    for (const std::exception_ptr& f : failures_)
      if (f) std::rethrow_exception(f);
    if (between_failure_) std::rethrow_exception(between_failure_);
    rs_.sss.finish_drain();
  }

 private:
  uint32_t block_end(uint32_t block) const { return std::min(n_, (block + 1) * mi_block_pairs); }

  // Worker w's part of a round: credits block r - 1's values, scores pieces
  // of block r.
  void work(uint32_t w, uint32_t r) {
    if (failed_) return;
    try {
      if (r > 0)
        for (const scored_piece& piece : pieces_[(r - 1) % 2])
          for (const site_credit& c : piece.credits[w]) mi_credit(rs_.snvs[c.site], c.target, c.mi);
      if (r == blocks_) return;
      const uint32_t from = r * mi_block_pairs, to = block_end(r);
      const uint32_t per = (to - from + pieces_per_block_ - 1) / pieces_per_block_;
      for (uint32_t k; (k = next_piece_.fetch_add(1, std::memory_order_relaxed)) < pieces_per_block_;) {
        const uint32_t a = std::min(to, from + k * per), b = std::min(to, a + per);
        score(rs_, a, b, caches_[w], pieces_[r % 2][k]);
      }
    } catch (...) {
      failures_[w] = std::current_exception();
      failed_ = true;
    }
  }

  run_state& rs_;
  uint32_t workers_;
  uint32_t pieces_per_block_;
  uint32_t n_ = 0, blocks_ = 0;
  std::vector<scored_piece> pieces_[2];       // by block parity, then piece
  std::vector<marginal_cache> caches_;        // by worker
  std::vector<std::exception_ptr> failures_;  // by worker
  std::exception_ptr between_failure_;
  std::atomic<uint32_t> next_piece_{0};
  std::atomic<bool> failed_{false};  // set by whoever fails, seen by the others' next steps
  bool stop_ = false;                // failed_ as it stood between rounds: every worker leaves at the same round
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
