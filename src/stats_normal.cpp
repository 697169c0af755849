#include "stats_normal.hpp"

#include <cmath>

namespace corvex {

namespace {

// Central range |x| <= 0.67448975: x * A(x^2) / B(x^2).
constexpr double a[5] = {2.2352520354606839287, 161.02823106855587881, 1067.6894854603709582, 18154.981253343561249,
                         0.065682337918207449113};
constexpr double b[4] = {47.20258190468824187, 976.09855173777669322, 10260.932208618978205, 45507.789335026729956};

// Middle range up to sqrt(32): exp(-x^2/2) * C(|x|) / D(|x|).
constexpr double c[9] = {0.39894151208813466764, 8.8831497943883759412, 93.506656132177855979,
                         597.27027639480026226,  2494.5375852903726711, 6848.1904505362823326,
                         11602.651437647350124,  9842.7148383839780218, 1.0765576773720192317e-8};
constexpr double d[8] = {22.266688044328115691, 235.38790178262499861, 1519.377599407554805,  6485.558298266760755,
                         18615.571640885098091, 34900.952721145977266, 38912.003286093271411, 19685.429676859990727};

// Tail range: exp(-x^2/2) / |x| * (1/sqrt(2 pi) - P(1/x^2) / (x^2 Q(1/x^2))).
constexpr double p[6] = {0.21589853405795699,     0.1274011611602473639, 0.022235277870649807,
                         0.001421619193227893466, 2.9112874951168792e-5, 0.02307344176494017303};
constexpr double q[5] = {1.28426009614491121, 0.468238212480865118, 0.0659881378689285515, 0.00378239633202758244,
                         7.29751555083966205e-5};

constexpr double central_bound = 0.67448975;  // the upper quartile of the standard normal
constexpr double sqrt_32 = 5.656854249492381;
constexpr double eps = 1.1102230246251565e-16;  // 2^-53
constexpr double one_over_sqrt_2pi = 0.3989422804014327;
constexpr double split = 16;  // 16 v is exact, so u = trunc(16 v) / 16 squares without rounding

// exp(-v^2/2) * t, with v^2 split into u^2 (exact) and del = v^2 - u^2, so the
// exponential keeps its precision far into the tail.
void split_step(double v, double t, double x, bool lower, bool upper, int log_p, double* cum, double* ccum) {
  const double u = std::trunc(v * split) / split;
  const double del = (v - u) * (v + u);
  if (log_p) {
    *cum = (-u * u * 0.5) + (-del * 0.5) + std::log(t);
    if ((lower && x > 0.) || (upper && x <= 0.)) *ccum = std::log1p(-std::exp(-u * u * 0.5) * std::exp(-del * 0.5) * t);
  } else {
    *cum = std::exp(-u * u * 0.5) * std::exp(-del * 0.5) * t;
    *ccum = 1.0 - *cum;
  }
}

// What was computed as the lower tail is the upper one for positive x.
void swap_tail(double x, bool lower, double* cum, double* ccum) {
  if (x > 0.) {
    const double t = *cum;
    if (lower) *cum = *ccum;
    *ccum = t;
  }
}

}  // namespace

void pnorm_both(double x, double* cum, double* ccum, int i_tail, int log_p) {
  const bool lower = i_tail != tail_upper;
  const bool upper = i_tail != tail_lower;
  const double y = std::fabs(x);
  double num, den, t;

  if (y <= central_bound) {
    if (y > eps) {
      const double s = x * x;
      num = a[4] * s;
      den = s;
      for (int i = 0; i < 3; ++i) {
        num = (num + a[i]) * s;
        den = (den + b[i]) * s;
      }
    } else {
      num = den = 0.0;
    }
    t = x * (num + a[3]) / (den + b[3]);
    if (lower) *cum = 0.5 + t;
    if (upper) *ccum = 0.5 - t;
    if (log_p) {
      if (lower) *cum = std::log(*cum);
      if (upper) *ccum = std::log(*ccum);
    }
  } else if (y <= sqrt_32) {
    num = c[8] * y;
    den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + c[i]) * y;
      den = (den + d[i]) * y;
    }
    t = (num + c[7]) / (den + d[7]);
    split_step(y, t, x, lower, upper, log_p, cum, ccum);
    swap_tail(x, lower, cum, ccum);
  } else if ((log_p && y < 1e170) || (lower && -37.5193 < x && x < 8.2924) || (upper && -8.2924 < x && x < 37.5193)) {
    const double s = 1.0 / (x * x);
    num = p[5] * s;
    den = s;
    for (int i = 0; i < 4; ++i) {
      num = (num + p[i]) * s;
      den = (den + q[i]) * s;
    }
    t = s * (num + p[4]) / (den + q[4]);
    t = (one_over_sqrt_2pi - t) / y;
    split_step(x, t, x, lower, upper, log_p, cum, ccum);
    swap_tail(x, lower, cum, ccum);
  } else {
    // So far out that the probabilities are 0 and 1; NaN lands here too.
    const double zero = log_p ? -HUGE_VAL : 0.0, one = log_p ? 0.0 : 1.0;
    if (x > 0) {
      *cum = one;
      *ccum = zero;
    } else {
      *cum = zero;
      *ccum = one;
    }
  }
}

void pnorm(double x, double mu, double sigma, int i_tail, int log_p, double* result) {
  const double z = (x - mu) / sigma;
  double cum = 0, ccum = 0;
  pnorm_both(z, &cum, &ccum, i_tail, log_p);
  *result = i_tail == tail_upper ? ccum : cum;
}

}  // namespace corvex
