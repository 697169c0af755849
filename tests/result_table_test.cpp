#include "result_table.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvex {
namespace {

// Doubles where a formatter goes wrong: zeros and signs, ties at the sixth
// decimal and at the seventh significant digit, values a unit in the last
// place either side of a rounding boundary, powers of ten, the ends of the
// float and double ranges, and values that are not numbers.
std::vector<double> edge_values() {
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           1.5,
                           2.5,
                           1.0 / 128,
                           3.0 / 128,
                           -5.0 / 128,
                           0.0000005,
                           0.0000015,
                           0.0000025,
                           0.9999995,
                           9.9999995,
                           999999.9999995,
                           1e-300,
                           std::numeric_limits<double>::denorm_min(),
                           DBL_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           FLT_MAX,
                           FLT_MIN,
                           static_cast<double>(std::numeric_limits<float>::denorm_min()),
                           1e15,
                           1e16,
                           1e22,
                           1e23,
                           9007199254740992.0,
                           9223372036854775808.0,
                           18446744073709551616.0,
                           1.0 - 1.0 / 9007199254740992.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
  // Rounding boundaries of %f: n + 0.5 millionths, and of %e: a power of ten
  // just below, each with its neighbours.
  for (int n = 0; n < 2000; n += 7) {
    v.push_back((n + 0.5) / 1e6);
    v.push_back(n + 0.4999995);
  }
  for (int k = -320; k <= 308; ++k) v.push_back(std::pow(10.0, k) * (1 - 5e-7));
  const size_t base = v.size();
  for (size_t i = 0; i < base; ++i)
    if (std::isfinite(v[i]))
      for (int steps = 1; steps <= 2; ++steps) {
        double up = v[i], down = v[i];
        for (int s = 0; s < steps; ++s) up = std::nextafter(up, HUGE_VAL), down = std::nextafter(down, -HUGE_VAL);
        v.push_back(up);
        v.push_back(down);
      }
  // Exact binary fractions: ties wherever the digits run out.
  for (int j = 1; j <= 40; ++j)
    for (int64_t m = 1; m < 200; m += 2) v.push_back(std::ldexp(static_cast<double>(m), -j));
  // Ratios of counts, as a float (the share of the major base).
  for (uint32_t d = 1; d <= 300; ++d)
    for (uint32_t n = 0; n <= d; n += 1 + d / 40)
      v.push_back(static_cast<double>(static_cast<float>(n) / static_cast<float>(d)));
  return v;
}

std::string printed(const char* format, double x) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, format, x);
  return std::string(buf, static_cast<size_t>(n));
}

std::string put(char* (*fn)(char*, double), double x) {
  char buf[400];
  return std::string(buf, static_cast<size_t>(fn(buf, x) - buf));
}

TEST(ResultTableNumbers, WriteAsPrintfWritesThem) {
  std::vector<double> values = edge_values();
  // Any bit pattern of a double, and of a float widened as the table widens it.
  std::mt19937_64 gen(20261226);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    const auto bits32 = static_cast<uint32_t>(bits >> 16);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    values.push_back(static_cast<double>(f));
  }
  size_t wrong = 0;
  for (const double x : values) {
    const std::string f = printed("%f", x), e = printed("%e", x);
    if (put(put_fixed6, x) != f && ++wrong <= 10) ADD_FAILURE() << "%f of " << e << ": " << put(put_fixed6, x);
    if (put(put_exp6, x) != e && ++wrong <= 10) ADD_FAILURE() << "%e of " << f << ": " << put(put_exp6, x);
  }
  EXPECT_EQ(0u, wrong) << "of " << values.size() << " values";
}

}  // namespace
}  // namespace corvex
