/*
 * Finds a power-of-two unit for each gradient component and rewrites the pairs as integers in that
 * unit. The scan comes first, because quantization needs the min_exponent it yields. Both passes
 * run serially for small inputs and otherwise in chunks on the pool, with each chunk writing its
 * own part of the output.
 */
#include "backend/gpu/gradient_scale.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::backend::gpu {

namespace {

void add_value(GradientScale& scale, float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t biased = (bits >> 23) & 0xFFu;
  const std::uint32_t fraction = bits & 0x7FFFFFu;
  if (biased == 0xFFu) {
    // Infinities and NaN only clear the flag, so the maximum and the exponent still describe the
    // finite values.
    scale.all_finite = false;
    return;
  }
  if (biased == 0 && fraction == 0) return;  // +0 or -0
  // Normal numbers carry an implicit leading one that the fraction field omits; subnormals have
  // none.
  const std::uint32_t significand = biased != 0 ? fraction | 0x800000u : fraction;
  // For 0.75 the biased exponent is 126 and the significand 0xC00000 has 22 trailing zeros, giving
  // 126 - 150 + 22 = -2: the value is 3 units of 2^-2.
  const std::int32_t low_bit = (biased != 0 ? static_cast<std::int32_t>(biased) - 150 : -149) +
                               std::countr_zero(significand);
  scale.min_exponent = std::min(scale.min_exponent, low_bit);
  scale.max_abs = std::max(scale.max_abs, std::fabs(x));
}

bool parallel_pass(std::size_t n) { return n > kSerialPairs && pool::current_num_threads() > 1; }

}  // namespace

void GradientScale::combine(const GradientScale& other) noexcept {
  max_abs = std::max(max_abs, other.max_abs);
  // kNoExponent is the largest int32, so a part without non-zero finite values leaves the minimum
  // unchanged.
  min_exponent = std::min(min_exponent, other.min_exponent);
  all_finite = all_finite && other.all_finite;
}

GradientScale scan_gradient_scale(std::span<const GradientPair> pairs, Component component) {
  const bool grad = component == Component::Grad;
  auto scan = [&](std::size_t lo, std::size_t hi) {
    GradientScale s;
    for (std::size_t i = lo; i < hi; ++i) add_value(s, grad ? pairs[i].grad : pairs[i].hess);
    return s;
  };
  if (!parallel_pass(pairs.size())) return scan(0, pairs.size());
  // Rounded up to count a short last chunk: 70000 pairs make 18 chunks, the last with 368 pairs.
  const std::size_t chunks = (pairs.size() + kScanChunk - 1) / kScanChunk;
  std::vector<GradientScale> parts(chunks);
  pool::for_each_chunk(0, pairs.size(), kScanChunk, [&](std::size_t lo, std::size_t hi) {
    // Chunks start at multiples of kScanChunk, so each one maps to a slot of its own and the tasks
    // need no lock.
    parts[lo / kScanChunk] = scan(lo, hi);
  });
  GradientScale out;
  for (const GradientScale& p : parts) out.combine(p);
  return out;
}

double exponent_scale(std::int32_t e) noexcept {
  TARNVELDE_ASSERT(e >= -1022 && e <= 1023, "a unit exponent outside the f64 range");
  // Writes the biased exponent straight into the f64 bits with a zero fraction, so e = -2 gives
  // exactly 0.25. The asserted range keeps the result a normal number.
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
}

std::int64_t to_units(float x, std::int32_t e) noexcept {
  // Must come before the scaling, since negating kNoExponent gives an exponent that
  // exponent_scale's assertion rejects.
  if (e == kNoExponent) return 0;
  // With e = -2, 0.75 becomes 0.75 * 4 = 3 units.
  const double v = static_cast<double>(x) * exponent_scale(-e);
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined; 2^63 itself is already one too large.
  if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void quantize_gradient_pairs(std::span<const GradientPair> pairs, const GradientScale& grads,
                             const GradientScale& hess, std::span<QuantizedPair> out) {
  TARNVELDE_ASSERT(out.size() == pairs.size(), "one quantized pair per gradient pair");
  const std::int32_t eg = grads.min_exponent;
  const std::int32_t eh = hess.min_exponent;
  auto quantize = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      out[i] = QuantizedPair{to_units(pairs[i].grad, eg), to_units(pairs[i].hess, eh)};
  };
  if (!parallel_pass(pairs.size())) {
    quantize(0, pairs.size());
    return;
  }
  pool::for_each_chunk(0, pairs.size(), kQuantizeChunk, quantize);
}

}  // namespace tarnvelde::backend::gpu
