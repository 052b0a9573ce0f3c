#pragma once
// Gradient quantization and quantized node histograms.
//
// A tree's gradient pairs become integers g_q in [-G, G] and h_q in [-B, B]
// (or h_q = 1 for every row when the hessians are constant), packed as
// v = g_q * 65536 + h_q in one i32 word: h_q is the sign-extended low half,
// g_q is (v - h_q) >> 16. Node histograms sum these words in integers of
// 32, 64 or 128 bits: an element V = G * 2^k + H holds the gradient units
// in its upper half and the hessian units in its signed lower half, so one
// addition adds both, borrow included. Integer sums are exact, so a node's
// histogram is the same for any thread count, order or subtraction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist {

// Rows per chunk of the quantization passes.
inline constexpr std::size_t kQuantizeChunk = 8192;

struct GradientRange {
  float max_abs_grad = 0.0f;
  float max_abs_hess = 0.0f;
  bool constant_hess = true;
};

// Largest |grad| and |hess| (NaN ignored) and whether every hessian equals
// `first_hess`.
GradientRange scan_gradient_range(std::span<const GradientPair> gradients, float first_hess);

// SplitMix64 output function.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

struct QuantizeSettings {
  bool stochastic = false;
  std::uint64_t seed_grad = 0;
  std::uint64_t seed_hess = 0;
  double inv_grad = 0.0;
  double inv_hess = 0.0;
  std::int32_t grad_bound = 1;  // G
  bool constant_hess = true;
  std::int32_t hess_bound = 2;  // B
};

// Quantizes chunk k (rows 8192 * k ...) of the buffer into `out`.
void quantize_gradients(std::size_t chunk, std::span<std::int32_t> out,
                        std::span<const GradientPair> in, const QuantizeSettings& settings);

struct QuantizedGradients {
  std::vector<std::int32_t> packed;
  double grad_scale = 0.0;
  double hess_scale = 0.0;
  std::int64_t bound = 1;

  // Quantizes one tree's gradients with B = `n_bins` (in [2, 127]) levels.
  static QuantizedGradients build(std::span<const GradientPair> gradients, int n_bins,
                                  bool stochastic, std::uint64_t seed);

  // (sum of g_q * grad_scale, sum of h_q * hess_scale) over the rows.
  std::pair<double, double> sum_rows(std::span<const std::uint32_t> rows) const;
};

// Stream seeds of the stochastic offsets.
inline constexpr std::uint64_t kGradStreamSalt = 0x677261645F716E74ull;  // "grad_qnt"
inline constexpr std::uint64_t kHessStreamSalt = 0x686573735F716E74ull;  // "hess_qnt"

// Offset in [0, 1) of row r from a stream seed.
constexpr double stochastic_offset(std::uint64_t stream_seed, std::uint64_t row) noexcept {
  return static_cast<double>(mix64(stream_seed + (row + 1) * 0x9E3779B97F4A7C15ull) >> 11) *
         0x1.0p-53;
}

enum class QuantWidth : std::uint8_t { I32, I64, I128 };

// The element width for `bound` * rows.
QuantWidth quantized_width(std::int64_t bound, std::uint64_t rows) noexcept;

// Gradient and hessian units of one element.
struct QuantUnits {
  std::int64_t grad = 0;
  std::int64_t hess = 0;
};
QuantUnits split_element(std::int32_t v) noexcept;
QuantUnits split_element(std::int64_t v) noexcept;
QuantUnits split_element(i128 v) noexcept;

// Widening of an element: G * 2^k' + H in the target width.
template <class To, class From>
To convert_quantized_element(From v) noexcept {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else {
    const QuantUnits u = split_element(v);
    if constexpr (std::is_same_v<To, std::int64_t>) {
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(u.grad) << 32) +
                                       static_cast<std::uint64_t>(u.hess));
    } else {
      return static_cast<i128>((static_cast<u128>(static_cast<i128>(u.grad)) << 64) +
                               static_cast<u128>(static_cast<i128>(u.hess)));
    }
  }
}

class QuantizedHistogram {
 public:
  using Bins = std::variant<std::vector<std::int32_t>, std::vector<std::int64_t>,
                            std::vector<i128>>;

  QuantizedHistogram() = default;
  explicit QuantizedHistogram(Bins bins) : bins_(std::move(bins)) {}

  // The node histogram of `rows`, of the width for bound * rows.size().
  static QuantizedHistogram build(const QuantizedGradients& gradients,
                                  const data::BinnedIndex& binned,
                                  std::span<const std::uint32_t> rows);

  // `out` is emptied and refilled with one float bin per element.
  static void dequantize(double grad_scale, double hess_scale, const QuantizedHistogram& hist,
                         std::vector<HistogramBin>& out);

  // The sibling of `child`: parent minus child, in the parent's width.
  static QuantizedHistogram subtract(QuantizedHistogram parent, const QuantizedHistogram& child);

  QuantWidth width() const noexcept { return static_cast<QuantWidth>(bins_.index()); }
  std::size_t size() const noexcept;
  // Units of bin k.
  QuantUnits units(std::size_t k) const noexcept;
  const Bins& bins() const noexcept { return bins_; }

  friend bool operator==(const QuantizedHistogram&, const QuantizedHistogram&) = default;

 private:
  Bins bins_;
};

// Serial accumulation of `rows` into zeroed i64 or i128 bins.
template <class Wide>
void accumulate_quantized_chunked(const QuantizedGradients& gradients,
                                  const data::BinnedIndex& binned,
                                  std::span<const std::uint32_t> rows, std::span<Wide> bins);

// The chunking of a parallel chunked build: P partials of c rows.
struct QuantChunkPlan {
  std::size_t partials = 0;
  std::size_t chunk_rows = 0;
  std::size_t chunks = 0;
};
QuantChunkPlan plan_quantized_chunks(std::size_t n, std::size_t threads);

}  // namespace tarnvelde::tree::hist
