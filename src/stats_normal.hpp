#pragma once
// The normal distribution function, by W. J. Cody's rational Chebyshev
// approximations (ACM Algorithm 715), in double precision. Pure functions.

namespace corvex {

// Tail selectors of pnorm and pnorm_both.
inline constexpr int tail_lower = 0;  // P(X <= x) only
inline constexpr int tail_upper = 1;  // P(X > x) only
inline constexpr int tail_both = 2;   // both

// Evaluates the standard normal distribution function at x: *cum receives
// P(X <= x) when i_tail is tail_lower or tail_both, *ccum receives P(X > x)
// when i_tail is tail_upper or tail_both; with log_p set, their natural
// logarithms. A location that was not asked for is left as it was, except
// that the middle and tail ranges use it as scratch. NaN gives 0 and 1.
void pnorm_both(double x, double* cum, double* ccum, int i_tail, int log_p);

// Stores in *result the normal probability of (x - mu) / sigma asked for by
// i_tail (for tail_both: the lower tail). There is no check of the arguments:
// sigma 0 gives an infinite or NaN z, and NaN gives a lower tail of 0.
void pnorm(double x, double mu, double sigma, int i_tail, int log_p, double* result);

}  // namespace corvex
