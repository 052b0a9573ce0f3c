#pragma once
// The natural logarithm of a register of doubles, returning exactly what
// std::log returns for every lane.
//
// Only for the instruction-set kernels: a translation unit defines a lane
// type (see logloss_avx2.cpp) and includes this header after switching its
// target, with every standard header it needs included before that.
//
// The method. x = 2^k m with m in [0.7041, 1.4082), split at bits so that 1
// sits in the middle of its interval. The top eight bits of m's offset pick
// one of 256 intervals and its c, a multiple of 1/256 close to 1/m (1 on the
// interval around 1), for which r = m c - 1 is exact under one FMA: |r| is
// at most 0.0047 and m c - 1 a multiple of 2^-61 (m < 1) or 2^-60 (m >= 1)
// below 2^-8 or 2^-7, so it has at most 53 bits. Then, as m c = 1 + r,
//   log x = k log 2 - log c + log1p(r)
// with -log c kept as a pair of doubles from the table, log 2 as a 42-bit
// head (k log 2 exact for every exponent) and a tail, and
//   log1p(r) = r - r^2/2 + r^3 (1/3 - r/4 + ... - r^7/10)
// with r - r^2/2 carried exactly as a pair and the rest in doubles. The
// parts are summed as a pair hi + lo whose relative error is below 2^-66.
// hi + lo rounded is the correctly rounded logarithm unless the pair lies
// within a small margin of a midpoint between two doubles: there (and for
// zero, negative, subnormal, infinite or NaN lanes) the lane takes std::log.
// Elsewhere std::log, which is within half an ulp plus less than the margin,
// rounds to the same double.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric::log_lanes {

inline constexpr std::size_t kEntries = 256;
// Bits of 0.7041015625: m = x 2^-k lies in [this, twice this). Its low 44
// bits are 2^43, so the interval boundaries of the 8-bit index fall half an
// interval off 1.
inline constexpr std::uint64_t kOffset = 0x3FE6880000000000;
inline constexpr int kIndexShift = 44;
// How close to a midpoint between two doubles the pair may lie before the
// lane takes std::log. std::log is within half an ulp plus a little, and the
// little was measured on every argument the binary logloss can take (see
// bench/log_check.cpp): below 0.0012 * 2^-52 in absolute terms where
// |log x| >= 1/16, and below 0.0053 ulp where |log x| < 1/16 (where the
// absolute bound would flag too many lanes). The margins below are those
// with room to spare, plus 2^-10 ulp for this pair's own error (relative,
// below 2^-66) where the absolute margin applies.
inline constexpr double kNearOne = 0x1p-4;
inline constexpr double kNearMargin = 0.008;           // ulp, |log x| < kNearOne
inline constexpr double kFarMargin = 0x1p-10;          // ulp, |log x| >= kNearOne
inline constexpr double kFarAbsolute = 0.0016 * 0x1p-52;  // and this much more

struct Table {
  double c[kEntries];
  double log_hi[kEntries];  // log(1/c) = -log c as a pair
  double log_lo[kEntries];
  double ln2_hi;  // 42 significant bits
  double ln2_lo;
  double r_max;   // the largest |m c - 1| over every interval
  bool exact;     // every m c - 1 fits in a double
};

namespace build {

using Quad = __float128;

// log c = 2 atanh((c - 1) / (c + 1)) as a series, to quad precision.
consteval Quad log_quad(Quad c) {
  const Quad z = (c - 1) / (c + 1);
  const Quad z2 = z * z;
  Quad term = z;
  Quad sum = 0;
  for (int j = 0; j < 400; ++j) {
    sum += term / (2 * j + 1);
    term *= z2;
  }
  return 2 * sum;
}

consteval Quad abs_quad(Quad v) { return v < 0 ? -v : v; }

consteval Table make_table() {
  Table t{};
  t.exact = true;
  t.r_max = 0;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::uint64_t first = kOffset + (static_cast<std::uint64_t>(i) << kIndexShift);
    const std::uint64_t last = first + (std::uint64_t{1} << kIndexShift) - 1;
    const Quad lo = std::bit_cast<double>(first);
    const Quad hi = std::bit_cast<double>(last);
    const Quad mid = (lo + hi) / 2;
    const bool center = lo <= 1 && 1 <= hi;
    // The nearest multiple of 1/256 to 1/mid.
    const Quad scaled = 256 / mid;
    const auto whole = static_cast<long long>(scaled + Quad(0.5));
    const Quad c = center ? Quad(1) : Quad(whole) / 256;
    t.c[i] = static_cast<double>(c);
    const Quad l = -log_quad(c);
    t.log_hi[i] = static_cast<double>(l);
    t.log_lo[i] = static_cast<double>(l - Quad(t.log_hi[i]));
    const Quad r_first = abs_quad(lo * c - 1);
    const Quad r_last = abs_quad(hi * c - 1);
    const Quad r = r_first > r_last ? r_first : r_last;
    if (r > t.r_max) t.r_max = static_cast<double>(r);
    // m c - 1 is a multiple of 2^-61 below 1 and of 2^-60 above it; it fits
    // in 53 bits when smaller than 2^-8 resp. 2^-7. Around 1 (c = 1) it is
    // m - 1, exact anyway.
    if (!center) {
      const Quad limit = hi < 1 ? Quad(1) / 256 : Quad(1) / 128;
      if (!(r < limit)) t.exact = false;
    }
  }
  const Quad ln2 = log_quad(2);
  const auto head = static_cast<long long>(ln2 * Quad(4398046511104.0) + Quad(0.5));  // 2^42
  t.ln2_hi = static_cast<double>(Quad(head) / Quad(4398046511104.0));
  t.ln2_lo = static_cast<double>(ln2 - Quad(t.ln2_hi));
  return t;
}

}  // namespace build

inline constexpr Table kTable = build::make_table();
static_assert(kTable.exact, "every m c - 1 must be exact");
static_assert(kTable.r_max < 0.0048, "the series is sized for |r| < 0.0048");
static_assert(kTable.c[(std::uint64_t{0x3FF0000000000000} - kOffset) >> kIndexShift & (kEntries - 1)] == 1.0,
              "the interval around 1 takes c = 1");

// log1p(r) = r - r^2/2 + r^3 P(r): P's coefficients 1/3 .. -1/10. The first
// term left out, r^10/10, is below 2^-72 |r| for |r| < 0.0048.
inline constexpr double kSeries[] = {1.0 / 3.0,  -1.0 / 4.0, 1.0 / 5.0, -1.0 / 6.0,
                                     1.0 / 7.0,  -1.0 / 8.0, 1.0 / 9.0, -1.0 / 10.0};

// The logarithm of every lane of x. Lanes that need std::log are flagged in
// `fallback`; their values in the result are unspecified (the caller calls
// fix()). L supplies the lane operations:
//   D, I, M                 doubles, 64-bit integers, a lane mask
//   set1(double), set1i(u64), bits(D) -> I, from_bits(I) -> D
//   fma(a, b, c), gather(const double*, I), exponent(I t) -> D (t >> 52 as
//   a double, arithmetic), index(I t) -> I ((t >> 44) & 255),
//   lt / le / gt (ordered compares, false with a NaN), eqi (ints), negative
//   (ints below 0),
//   mask_or / mask_and / mask_not.
template <class L>
inline typename L::D log(typename L::D x, typename L::M& fallback) {
  using D = typename L::D;
  using I = typename L::I;
  const I u = L::bits(x);
  const I t = u - L::set1i(kOffset);
  const D k = L::exponent(t);
  const I idx = L::index(t);
  const D m = L::from_bits(u - (t & L::set1i(0xFFF0000000000000)));
  const D c = L::gather(kTable.c, idx);
  const D log_hi = L::gather(kTable.log_hi, idx);
  const D log_lo = L::gather(kTable.log_lo, idx);

  const D r = L::fma(m, c, L::set1(-1.0));
  // r^2 as an exact pair, and r - r^2/2 as an exact pair (|r^2/2| < |r|).
  const D q = r * r;
  const D q_lo = L::fma(r, r, -q);
  const D h2 = q * L::set1(-0.5);
  const D l2 = q_lo * L::set1(-0.5);
  const D s = r + h2;
  const D s_err = (r - s) + h2;
  D poly = L::set1(kSeries[7]);
  for (int j = 6; j >= 0; --j) poly = L::fma(poly, r, L::set1(kSeries[j]));
  const D cubic = (q * r) * poly;

  // k log 2 - log c as a pair: the head product is exact, and |k log 2| is
  // at least |log c| unless k = 0.
  const D a = k * L::set1(kTable.ln2_hi);
  const D b = a + log_hi;
  const D b_err = (a - b) + log_hi;
  const D tail = L::fma(k, L::set1(kTable.ln2_lo), log_lo);

  // b + s exactly as a pair, then the small parts.
  const D hi = b + s;
  const D bb = hi - b;
  const D hi_err = (b - (hi - bb)) + (s - bb);
  const D lo = hi_err + (((b_err + tail) + (s_err + l2)) + cubic);
  const D result = hi + lo;
  // The remainder of the rounding: result - result is exact by Sterbenz.
  const D rest = (hi - result) + lo;

  // |rest| against half an ulp of the result less the margin; the ulp from
  // the exponent bits. A power of two with the pair below it in magnitude
  // has the doubles there twice as close, and the midpoint a quarter ulp off.
  const I exponent_bits = L::bits(result) & L::set1i(0x7FF0000000000000);
  const D scale = L::from_bits(exponent_bits);  // 2^e for |result| in [2^e, 2^(e+1))
  const D rest_abs = L::from_bits(L::bits(rest) & L::set1i(0x7FFFFFFFFFFFFFFF));
  const D near_limit = scale * L::set1((0.5 - kNearMargin) * 0x1p-52);
  const D far_limit = L::fma(scale, L::set1((0.5 - kFarMargin) * 0x1p-52), L::set1(-kFarAbsolute));
  const D limit = L::blend(L::lt(scale, L::set1(kNearOne)), near_limit, far_limit);
  const typename L::M finer = L::mask_and(L::eqi(L::bits(result) & L::set1i(0x000FFFFFFFFFFFFF), L::set1i(0)),
                                          L::negative(L::bits(rest) ^ L::bits(result)));
  const D quarter = scale * L::set1(0x1p-54);
  const typename L::M near = L::gt(rest_abs, L::blend(finer, limit - quarter, limit));
  const typename L::M normal =
      L::mask_and(L::le(L::set1(0x1p-1022), x), L::le(x, L::set1(1.7976931348623157e308)));
  fallback = L::mask_or(near, L::mask_not(normal));
  return result;
}

}  // namespace tarnvelde::metric::log_lanes
