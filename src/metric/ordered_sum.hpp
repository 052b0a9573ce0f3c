#pragma once
// Sums added one term at a time in order, s = ((s + t0) + t1) + ..., with a
// rounding after each addition, bit for bit as that loop gives them but
// without waiting on each addition where the terms allow it.
//
// While a sum s stays in one binade [2^e, 2^(e+1)), every rounded sum lies on
// its grid g = 2^(e-52), and s + t rounds to s plus t rounded to a multiple
// of g, unless t is an odd multiple of g/2 (a tie, which rounds to even by
// the sum's last bit). So for terms t_i with 0 <= t_i < 2^(e-1) and no tie,
// the loop's result is s + sum of round_g(t_i), the rounded terms adding up
// exactly in any order, provided that result stays below 2^(e+1) (the
// partial sums rise to it). Those checks fail rarely once s is large against
// its terms; where one fails, the terms are added one by one.

#include <cstddef>

namespace tarnvelde::metric {

// s + t[0] + ... + t[n - 1], added in order with a rounding after each.
double ordered_sum(double s, const double* t, std::size_t n) noexcept;

}  // namespace tarnvelde::metric
