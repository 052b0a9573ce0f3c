#pragma once
// Exact fixed-point units of a tree's gradient pairs.
//
// Each component (gradients, hessians) gets its own power-of-two unit 2^e:
// e is the exponent of the lowest set bit over all of the component's finite
// non-zero values, so every such value is an integer number of units and
// integer sums of them are exact.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "objective/gradient.hpp"

namespace tarnvelde::backend::gpu {

using objective::GradientPair;

// min_exponent of a component without any finite non-zero value.
inline constexpr std::int32_t kNoExponent = std::numeric_limits<std::int32_t>::max();
// Pairs per chunk of the parallel scan.
inline constexpr std::size_t kScanChunk = 4096;
// Pairs per chunk of the parallel quantization.
inline constexpr std::size_t kQuantizeChunk = 16384;
// Up to this many pairs the scan and quantization run serially.
inline constexpr std::size_t kSerialPairs = 65535;

struct GradientScale {
  float max_abs = 0.0f;                     // largest |x|
  std::int32_t min_exponent = kNoExponent;  // smallest lowest-set-bit exponent
  bool all_finite = true;                   // no infinite or NaN value

  bool has_exponent() const noexcept { return min_exponent != kNoExponent; }
  // Chunks combine by max, min and logical and.
  void combine(const GradientScale& other) noexcept;
  friend bool operator==(const GradientScale&, const GradientScale&) = default;
};

enum class Component : std::uint8_t { Grad, Hess };

// One quantized pair: gradient units, hessian units (left uninitialised by
// default construction, so staging vectors are not written twice).
struct QuantizedPair {
  std::int64_t grad;
  std::int64_t hess;
  friend bool operator==(const QuantizedPair&, const QuantizedPair&) = default;
};
static_assert(sizeof(QuantizedPair) == 16);

// The scale of one component of `pairs`; above kSerialPairs in chunks of
// kScanChunk on the current pool. The result does not depend on the split.
GradientScale scan_gradient_scale(std::span<const GradientPair> pairs, Component component);

// x in units of 2^e: 0 for kNoExponent, else the f64 x * 2^-e truncated to
// i64 with saturation (NaN gives 0).
std::int64_t to_units(float x, std::int32_t e) noexcept;

// 2^e as f64 for an exponent of a finite f32 (e in [-149, 127]).
double exponent_scale(std::int32_t e) noexcept;

// out[i] = (to_units(grad i, e of grads), to_units(hess i, e of hess)); above
// kSerialPairs in parallel on the current pool. out.size() == pairs.size().
void quantize_gradient_pairs(std::span<const GradientPair> pairs, const GradientScale& grads,
                             const GradientScale& hess, std::span<QuantizedPair> out);

}  // namespace tarnvelde::backend::gpu
