#pragma once
// The natural logarithm of a register of doubles, returning exactly what
// std::log returns for every lane.
//
// Only for the instruction-set kernels: a translation unit defines a lane
// type (see logloss_avx2.cpp) and includes this header after switching its
// target, with every standard header it needs included before that.
//
// The method. x = 2^k m with m in [0.7041, 1.4082) (k and m from the bits).
// c is the multiple of 1/256 nearest to the processor's approximate
// reciprocal of m (relative error below 2^-11), rounded by adding 1.5 2^44
// (whose ulp is 1/256), which leaves 256 c in the sum's low bits as the
// table index: |c - 1/m| is at most
// 2^-9 + 2^-11/m, so r = m c - 1 has |r| <= 0.0032, and as m and c are
// multiples of 2^-53 (2^-52 from 1 up) and 2^-8, m c - 1 is a multiple of
// 2^-61 (2^-60) below 2^-8, at most 53 bits: one FMA gives it exactly. m
// within 2^-10 of 1 gets c = 1, so x near 1 needs no cancelling parts.
// Then, as m c = 1 - q (q = -r),
//   -log x = -k log 2 + log c - log1p(-q)
// with log c kept as a pair of doubles in a table indexed by 256 c, log 2
// as a 42-bit head and a tail, and the heads of both on the grid of 2^-42,
// so that log c - k log 2's heads add exactly for every exponent, and
//   -log1p(-q) = q + q^2/2 + q^3 (1/3 + q/4 + ... + q^5/8)
// with q + q^2/2 carried exactly as a pair and the rest in doubles. The
// parts are summed as a pair hi + lo whose relative error is below 2^-66.
// (The negated logarithm is what the logloss wants; every step is the
// mirror image of the same step on log x, so its rounding is too.)
// hi + lo rounded is the correctly rounded logarithm unless the pair lies
// within a small margin of a midpoint between two doubles: there (and for
// zero, negative, subnormal, infinite or NaN lanes) the lane takes std::log.
// Elsewhere std::log, which is within half an ulp plus less than the margin,
// rounds to the same double.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnvelde::metric::log_lanes {

// Entries of the table, indexed by 256 c: c lies in [181/256, 364/256].
inline constexpr std::size_t kEntries = 368;
// Bits of 0.7041015625: m = x 2^-k lies in [this, twice this).
inline constexpr std::uint64_t kOffset = 0x3FE6880000000000;
// The largest |m c - 1| the reduction gives (see above).
inline constexpr double kReducedMax = 0.0032;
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

// Added to an approximate reciprocal in [0.70, 1.43], rounds it to the
// nearest multiple of 1/256 (ties to even), and the sum's bits less this
// constant's bits are 256 times that multiple.
inline constexpr double kRoundMagic = 0x1.8p44;

struct Table {
  // log c as a pair (head, tail), c = j / 256, the head a multiple of
  // 2^-42 (as ln2_hi is): log_pair[2 j] and log_pair[2 j + 1], side by
  // side, so that one 16-byte load per lane fetches both halves.
  alignas(64) double log_pair[2 * kEntries];
  double ln2_hi;  // 42 significant bits
  double ln2_lo;

  constexpr double head(std::size_t j) const { return log_pair[2 * j]; }
  constexpr double tail(std::size_t j) const { return log_pair[2 * j + 1]; }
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

consteval Table make_table() {
  Table t{};
  for (std::size_t j = 1; j < kEntries; ++j) {
    const Quad l = log_quad(Quad(static_cast<double>(j)) / 256);
    const auto head = static_cast<long long>(l * Quad(4398046511104.0) + (l < 0 ? Quad(-0.5) : Quad(0.5)));  // 2^42
    t.log_pair[2 * j] = static_cast<double>(Quad(head) / Quad(4398046511104.0));
    t.log_pair[2 * j + 1] = static_cast<double>(l - Quad(t.log_pair[2 * j]));
  }
  const Quad ln2 = log_quad(2);
  const auto head = static_cast<long long>(ln2 * Quad(4398046511104.0) + Quad(0.5));  // 2^42
  t.ln2_hi = static_cast<double>(Quad(head) / Quad(4398046511104.0));
  t.ln2_lo = static_cast<double>(ln2 - Quad(t.ln2_hi));
  return t;
}

}  // namespace build

inline constexpr Table kTable = build::make_table();
// 1/m within (0.7102, 1.4203], the approximation within 2^-11 of it: 256 c
// stays inside the table.
static_assert(256 * 0.7102 * (1 - 0x1p-11) > 181 && 256 * 1.4203 * (1 + 0x1p-11) < 364.5);
// The heads are on the grid of 2^-42.
static_assert([] {
  for (std::size_t j = 0; j < kEntries; ++j) {
    const double scaled = kTable.head(j) * 0x1p42;
    if (scaled != static_cast<double>(static_cast<long long>(scaled))) return false;
  }
  return kTable.ln2_hi * 0x1p42 == static_cast<double>(static_cast<long long>(kTable.ln2_hi * 0x1p42));
}());
// Those sums lie in [2^44, 2^45), where the ulp is 1/256.
static_assert(kRoundMagic + 1.43 < 0x1p45 && kRoundMagic + 1 / 256.0 != kRoundMagic);
// |log c| for c != 1 is at least log(256/255) > kReducedMax >= |r - r^2/2|,
// which the sum b + s below relies on.
static_assert(-kTable.head(255) > kReducedMax && kTable.head(257) > kReducedMax);

// -log1p(-q) = q + q^2/2 + q^3 P(q), P's coefficients 1/3 .. 1/8. The
// first term left out, q^9/9, is below 2^-69 |q| for |q| <= 0.0032.
inline constexpr double kSeries[] = {1.0 / 3.0, 1.0 / 4.0, 1.0 / 5.0, 1.0 / 6.0, 1.0 / 7.0, 1.0 / 8.0};
inline constexpr int kSeriesLast = 5;

// The logarithm below works on a lane type L, which supplies the lane
// operations:
//   D, I, M                 doubles, 64-bit integers, a lane mask
//   set1(double), set1i(u64), bits(D) -> I, from_bits(I) -> D, sub(I, I)
//   (wrapping),
//   fma(a, b, c), fnma(a, b, c) = c - a b (one rounding), exponent(I t) -> D (t >> 52 as a double, arithmetic),
//   reciprocal(D m) -> D (within 2^-11 of 1/m), pairs(const double*, I,
//   D& first, D& second) (the doubles at 2 j and 2 j + 1 for each lane's
//   index j), store_index(std::int64_t*, I) and pairs_stored(const double*,
//   const std::int64_t*, D& first, D& second) (the same from the W entries
//   store_index stored, in a form of the lane type's choosing),
//   lt / le / gt (ordered compares, false with a NaN), not_le / not_lt (their
//   negations, true with a NaN), mask_or.

// The first part of the logarithm: the reduction, up to the table's
// values. Split from the rest so a loop can take the registers of a block
// through each part in turn (see logloss_lanes.hpp): the table loads' latency
// then lies behind a whole pass rather than in each register's chain.
template <class L>
struct Reduced {
  typename L::D k;       // the exponent, as a double
  typename L::D q;       // 1 - m c, exact
  typename L::D log_hi;  // log c as a pair
  typename L::D log_lo;
};

// The reduction without the table's values: the exponent, q and the table
// index of each lane, for a loop that fetches the values in a later pass
// from indices it stored (see logloss_lanes.hpp).
template <class L>
struct ReducedIndex {
  typename L::D k;
  typename L::D q;
  typename L::I idx;  // 256 c
};

template <class L>
inline ReducedIndex<L> log_reduce_index(typename L::D x) {
  using D = typename L::D;
  using I = typename L::I;
  const I u = L::bits(x);
  const I t = L::sub(u, L::set1i(kOffset));
  const D k = L::exponent(t);
  const D m = L::from_bits(L::sub(u, t & L::set1i(0xFFF0000000000000)));
  const D rounded = L::reciprocal(m) + L::set1(kRoundMagic);
  const D c = rounded - L::set1(kRoundMagic);
  const I idx = L::sub(L::bits(rounded), L::set1i(std::bit_cast<std::uint64_t>(kRoundMagic)));
  return {k, L::fnma(m, c, L::set1(1.0)), idx};
}

template <class L>
inline Reduced<L> log_reduce(typename L::D x) {
  const ReducedIndex<L> r = log_reduce_index<L>(x);
  typename L::D log_hi;
  typename L::D log_lo;
  L::pairs(kTable.log_pair, r.idx, log_hi, log_lo);
  return {r.k, r.q, log_hi, log_lo};
}

// The negated logarithm of every lane of x from its reduction. Lanes that
// need std::log are flagged in `fallback`; their values in the result are
// unspecified. With `Floored` the caller promises every lane is at least
// the smallest normal double or NaN (so only NaN and infinity are left to
// check).
template <class L, bool Floored = false>
inline typename L::D negated_log_finish(typename L::D x, const Reduced<L>& reduced, typename L::M& fallback) {
  using D = typename L::D;
  using I = typename L::I;
  const D k = reduced.k;
  const D q = reduced.q;
  const D log_hi = reduced.log_hi;
  const D log_lo = reduced.log_lo;
  // q^2 as an exact pair sq + sq_lo, and q + q^2/2 as an exact pair s +
  // s_err (q^2/2 < |q|; the halving is exact inside the FMAs).
  const D sq = q * q;
  const D sq_lo = L::fma(q, q, -sq);
  const D half = L::set1(0.5);
  const D s = L::fma(sq, half, q);
  const D s_err = L::fma(sq, half, q - s);
  D poly = L::set1(kSeries[kSeriesLast]);
  for (int j = kSeriesLast - 1; j >= 0; --j) poly = L::fma(poly, q, L::set1(kSeries[j]));

  // log c - k log 2 as b + tail: both heads are multiples of 2^-42 and
  // |b| < 2^10, so b is exact; the tails are below 2^-43 |k| + 2^-43.
  const D b = L::fma(k, L::set1(-kTable.ln2_hi), log_hi);
  const D tail = L::fma(k, L::set1(-kTable.ln2_lo), log_lo);

  // b + s exactly as a pair (|b| >= |s| unless b = 0), then the small
  // parts with the series' rest q^3 P(q).
  const D hi = b + s;
  const D hi_err = (b - hi) + s;
  const D small = tail + L::fma(sq_lo, half, s_err);
  const D lo = hi_err + L::fma(sq * q, poly, small);
  const D result = hi + lo;
  // The remainder of the rounding: hi - result is exact by Sterbenz.
  const D rest = (hi - result) + lo;

  // |rest| against half an ulp of the result less the margin; the ulp from
  // the exponent bits of the double below |result| in magnitude, which for a
  // power of two is the finer ulp under it (a safe choice either side).
  const I exponent_bits = L::sub(L::bits(result), L::set1i(1)) & L::set1i(0x7FF0000000000000);
  const D scale = L::from_bits(exponent_bits);  // 2^e, |result| in (2^e, 2^(e+1)]
  const D rest_abs = L::from_bits(L::bits(rest) & L::set1i(0x7FFFFFFFFFFFFFFF));
  const D near_limit = scale * L::set1((0.5 - kNearMargin) * 0x1p-52);
  const D far_limit = L::fma(scale, L::set1((0.5 - kFarMargin) * 0x1p-52), L::set1(-kFarAbsolute));
  const D limit = L::blend(L::lt(scale, L::set1(kNearOne)), near_limit, far_limit);
  const typename L::M near = L::gt(rest_abs, limit);
  if constexpr (Floored) {
    fallback = L::mask_or(near, L::not_le(x, L::set1(1.7976931348623157e308)));
  } else {
    // Not a normal double: below the smallest, above the largest, or NaN.
    const typename L::M abnormal =
        L::mask_or(L::not_le(L::set1(0x1p-1022), x), L::not_le(x, L::set1(1.7976931348623157e308)));
    fallback = L::mask_or(near, abnormal);
  }
  return result;
}

// The logarithm of every lane of x (both parts at once; log 1 is +0).
template <class L, bool Floored = false>
inline typename L::D log(typename L::D x, typename L::M& fallback) {
  return L::set1(0.0) - negated_log_finish<L, Floored>(x, log_reduce<L>(x), fallback);
}

}  // namespace tarnvelde::metric::log_lanes
