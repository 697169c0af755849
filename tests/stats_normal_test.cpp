#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "stats_normal.hpp"

namespace corvex {
namespace {

// The standard normal tails in long double through the C library's erfc: an
// evaluation independent of the rational approximations.
long double lower_ref(double z) { return 0.5L * std::erfc(-static_cast<long double>(z) / std::sqrt(2.0L)); }
long double upper_ref(double z) { return 0.5L * std::erfc(static_cast<long double>(z) / std::sqrt(2.0L)); }

double lower(double z) {
  double r = -1;
  pnorm(z, 0, 1, tail_lower, 0, &r);
  return r;
}

// Relative distance, in units of double epsilon.
double ulps(double got, long double want) {
  if (want == 0) return got == 0 ? 0 : INFINITY;
  return static_cast<double>(std::fabs((got - want) / want)) / DBL_EPSILON;
}

TEST(Normal, MatchesErfcAcrossAllRanges) {
  struct {
    double lo, hi;
  } ranges[] = {
      {-0.67448975, 0.67448975},        // central
      {0.67448975, 5.656854249492381},  // middle, both signs
      {-5.656854249492381, -0.67448975},
      {5.656854249492381, 8.2924},     // tail: upper still representable
      {-37.5193, -5.656854249492381},  // tail down to subnormal results
      {-1e-15, 1e-15},                 // around eps
  };
  for (const auto& r : ranges) {
    double worst_lower = 0, worst_upper = 0, worst_log = 0, at_lower = 0, at_upper = 0;
    const int steps = 20000;
    for (int k = 1; k < steps; ++k) {
      const double z = r.lo + (r.hi - r.lo) * k / steps;
      double cum = -1, ccum = -1;
      pnorm_both(z, &cum, &ccum, tail_both, 0);
      const long double lo_ref = lower_ref(z), up_ref = upper_ref(z);
      // The complement is formed as 1 - p: it keeps absolute, not relative, accuracy.
      if (lo_ref > LDBL_MIN * 1e4 && ulps(cum, lo_ref) > worst_lower) worst_lower = ulps(cum, lo_ref), at_lower = z;
      if (up_ref > LDBL_MIN * 1e4 && ulps(ccum, up_ref) > worst_upper) worst_upper = ulps(ccum, up_ref), at_upper = z;
      double lcum = 0, lccum = 0;
      pnorm_both(z, &lcum, &lccum, tail_both, 1);
      const long double log_ref = z > 0 ? std::log(up_ref) : std::log(lo_ref);
      const double log_got = z > 0 ? lccum : lcum;
      worst_log = std::max(worst_log, ulps(log_got, log_ref));
    }
    SCOPED_TRACE(testing::Message() << "[" << r.lo << ", " << r.hi << "]");
    EXPECT_LT(worst_lower, 12.0) << "at " << at_lower;
    EXPECT_LT(worst_upper, 12.0) << "at " << at_upper;
    EXPECT_LT(worst_log, 12.0);
  }
}

TEST(Normal, BranchEdgesAgreeOnBothSides) {
  for (double edge : {0.67448975, 5.656854249492381, -0.67448975, -5.656854249492381}) {
    const double in = edge, out = std::nextafter(edge, edge > 0 ? INFINITY : -INFINITY);
    for (double z : {in, out, std::nextafter(in, 0.0), std::nextafter(out, edge * 2)}) {
      EXPECT_LT(ulps(lower(z), lower_ref(z)), 12.0) << z;
      double up = -1;
      pnorm(z, 0, 1, tail_upper, 0, &up);
      EXPECT_LT(ulps(up, upper_ref(z)), 12.0) << z;
    }
    EXPECT_NEAR(lower(in), lower(out), 1e-14 * lower(in)) << edge;
  }
}

TEST(Normal, FixedValuesAndDegenerateArguments) {
  EXPECT_EQ(0.5, lower(0.0));
  EXPECT_EQ(0.5, lower(-0.0));
  EXPECT_EQ(0.0, lower(-37.5193));
  EXPECT_EQ(0.0, lower(-40));
  EXPECT_GT(lower(std::nextafter(-37.5193, 0.0)), 0.0);  // still evaluated: about 5e-308
  EXPECT_EQ(1.0, lower(8.2924));
  EXPECT_EQ(1.0, lower(9));
  EXPECT_EQ(1.0, lower(INFINITY));
  EXPECT_EQ(0.0, lower(-INFINITY));
  EXPECT_EQ(0.0, lower(NAN));

  double r = -1;
  pnorm(1.0, 0.5, 0.0, tail_lower, 0, &r);  // sigma 0, x above the mean
  EXPECT_EQ(1.0, r);
  pnorm(0.25, 0.5, 0.0, tail_lower, 0, &r);
  EXPECT_EQ(0.0, r);
  pnorm(0.5, 0.5, 0.0, tail_lower, 0, &r);  // 0/0
  EXPECT_EQ(0.0, r);

  // NaN: lower 0, upper 1; with logarithms -inf and 0.
  double cum = -1, ccum = -1;
  pnorm_both(NAN, &cum, &ccum, tail_both, 0);
  EXPECT_EQ(0.0, cum);
  EXPECT_EQ(1.0, ccum);
  pnorm_both(NAN, &cum, &ccum, tail_both, 1);
  EXPECT_EQ(-INFINITY, cum);
  EXPECT_EQ(0.0, ccum);
  // Far tails with logarithms are evaluated, not clamped.
  pnorm_both(-50, &cum, &ccum, tail_lower, 1);
  EXPECT_LT(ulps(cum, std::log(lower_ref(-50))), 12.0);

  // Standardisation: (x - mu) / sigma.
  pnorm(0.1, 0.3, 0.1, tail_lower, 0, &r);
  EXPECT_NEAR(static_cast<double>(lower_ref((0.1 - 0.3) / 0.1)), r, 1e-17);
  pnorm(0.5, 0.3, 0.1, tail_upper, 0, &r);
  EXPECT_NEAR(static_cast<double>(upper_ref((0.5 - 0.3) / 0.1)), r, 1e-17);
}

}  // namespace
}  // namespace corvex
