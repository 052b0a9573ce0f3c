#include "training/sampling.hpp"

#include <cmath>
#include <limits>

#include "data/alloc.hpp"
#include "data/sort.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::training {

using objective::GradientPair;

namespace {

constexpr float kMaxF32 = std::numeric_limits<float>::max();

Error sampling_error() {
  return Error::invalid_parameter(
      "sampling_method",
      "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values stay "
      "finite in f32; the objective produced values that do not");
}

std::uint64_t row_count(std::span<const GradientPair> pairs, std::uint64_t pairs_per_row) {
  TARNVELDE_ASSERT(pairs_per_row >= 1, "gradient-based sampling needs at least one pair per row");
  return pairs.size() / pairs_per_row;
}

}  // namespace

// The power of two that brings the largest magnitude M of the pairs to at
// most 1: 1 when M <= 1, else 2^-ceil(log2 M), taken from M's exponent so it
// is exact. Nothing when a gradient or hessian is not finite.
std::optional<float> gradient_rescale_factor(std::span<const GradientPair> pairs) {
  float m = 0.0f;
  for (const GradientPair& p : pairs) {
    const float g = std::fabs(p.grad);
    const float h = std::fabs(p.hess);
    if (!(g <= kMaxF32) || !(h <= kMaxF32)) return std::nullopt;
    if (g > m) m = g;
    if (h > m) m = h;
  }
  if (m <= 1.0f) return 1.0f;
  int e = 0;
  const float mant = std::frexp(m, &e);  // m = mant * 2^e, mant in [0.5, 1)
  // m exactly 2^(e-1) needs 2^-(e-1); anything above it needs 2^-e.
  const int shift = mant == 0.5f ? e - 1 : e;
  return std::ldexp(1.0f, -shift);
}

std::uint64_t gradient_sample_count(double fraction, std::uint64_t n_rows) {
  const float k = static_cast<float>(fraction) * static_cast<float>(n_rows);
  if (!(k > 0.0f)) return 0;  // negative, zero or NaN
  if (k >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(k);
}

std::vector<float> row_gradient_norms(std::span<const GradientPair> pairs,
                                      std::uint64_t pairs_per_row, float scale) {
  const std::uint64_t n = row_count(pairs, pairs_per_row);
  std::vector<float> norms = data::detail::alloc_vector<float>(static_cast<std::size_t>(n));
  const GradientPair* p = pairs.data();
  float* out = norms.data();
  const std::size_t k = static_cast<std::size_t>(pairs_per_row);
  pool::for_range(0, static_cast<std::size_t>(n), kNormPieceRows,
                  [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t r = lo; r < hi; ++r) {
                      const GradientPair* row = p + r * k;
                      float sum = 0.0f;
                      for (std::size_t j = 0; j < k; ++j) {
                        const float g = scale * row[j].grad;
                        const float h = scale * row[j].hess;
                        const float hh = h * h;
                        const float gg = g * g;
                        const float t = 0.1f * hh + gg;
                        sum = t + sum;
                      }
                      out[r] = std::sqrt(sum);
                    }
                  });
  return norms;
}

std::optional<SamplingThreshold> sampling_threshold(std::span<const GradientPair> pairs,
                                                    std::uint64_t pairs_per_row, std::uint64_t k,
                                                    float scale) {
  SamplingThreshold out;
  out.norms = row_gradient_norms(pairs, pairs_per_row, scale);
  const std::vector<float>& norms = out.norms;
  for (const float x : norms) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  const std::size_t n = norms.size();

  // x_0 <= ... <= x_{n-1}, then the largest f32 as a sentinel x_n. The norms
  // are finite and non-negative, so the total order is the numeric one.
  std::vector<float> x = data::detail::alloc_vector<float>(data::detail::alloc_sum(n, 1));
  std::copy(norms.begin(), norms.end(), x.begin());
  x.resize(n);
  {
    std::vector<float> copy;
    std::vector<std::uint32_t> counts;
    data::sort_values(x, copy, counts);
  }
  x.push_back(kMaxF32);

  std::vector<float> prefix = data::detail::alloc_vector<float>(n);
  float acc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    acc = acc + x[i];
    prefix[i] = acc;
  }

  // Find mid with x_mid < mu <= x_{mid+1}, mu = P_mid / (K - (n - 1 - mid)):
  // rows above mid are kept surely, the rest with probability x_i / mu.
  const float kk = static_cast<float>(k);
  std::int64_t lo = 0;
  std::int64_t hi = static_cast<std::int64_t>(n) - 1;
  bool found = false;
  float mu = 0.0f;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const float v = kk - static_cast<float>(static_cast<std::int64_t>(n) - 1 - mid);
    if (v <= 0.0f) {
      lo = mid + 1;
      continue;
    }
    const std::size_t m = static_cast<std::size_t>(mid);
    const float cand = prefix[m] / v;
    if (x[m] < cand && cand <= x[m + 1]) {
      mu = cand;
      found = true;
      break;
    }
    if (x[m] < cand) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (!found) mu = (n == 0 ? 0.0f : prefix[n - 1]) / kk;
  if (!std::isfinite(mu)) return std::nullopt;
  out.mu = mu;
  return out;
}

Result<std::optional<GradientSample>> gradient_based_sample(std::span<const GradientPair> pairs,
                                                            std::uint64_t pairs_per_row,
                                                            double fraction, rng::Rng& rng) {
  const std::uint64_t n = row_count(pairs, pairs_per_row);
  const std::uint64_t k = gradient_sample_count(fraction, n);
  if (k >= n) return std::optional<GradientSample>();
  const std::uint64_t seed = rng.next_u64();

  GradientSample sample;
  sample.gradients = data::detail::alloc_vector<GradientPair>(pairs.size(), GradientPair{0.0f, 0.0f});
  if (k == 0) return std::optional<GradientSample>(std::move(sample));
  TARNVELDE_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(),
                   "gradient-based sampling: the row count does not fit in 32 bits");

  // Threshold at scale 1; when a square overflows f32, once more at the
  // power of two that brings every magnitude to at most 1.
  float scale = 1.0f;
  std::optional<SamplingThreshold> th = sampling_threshold(pairs, pairs_per_row, k, scale);
  if (!th) {
    const std::optional<float> s = gradient_rescale_factor(pairs);
    if (!s) return fail(sampling_error());
    scale = *s;
    th = sampling_threshold(pairs, pairs_per_row, k, scale);
    if (!th) return fail(sampling_error());
  }
  const float mu = th->mu;
  const float* norms = th->norms.data();

  // The threshold is floored at 1e-6 in the gradients' own units.
  const bool floored = static_cast<double>(scale) * static_cast<double>(1e-6f) >
                       std::fabs(static_cast<double>(mu));
  const float floor_mu = std::copysign(1e-6f, mu);

  // Keep step: fixed 4,096-row chunks, each with its own stream derived from
  // the drawn seed and the chunk index, so the sample does not depend on how
  // the chunks are scheduled. Kept rows and ratios are staged at their row
  // positions and then packed in chunk order.
  const std::size_t rows_n = static_cast<std::size_t>(n);
  const std::size_t ppr = static_cast<std::size_t>(pairs_per_row);
  const std::size_t n_chunks = (rows_n + kKeepChunkRows - 1) / kKeepChunkRows;
  std::vector<std::uint32_t> staged_rows = data::detail::alloc_vector<std::uint32_t>(rows_n);
  std::vector<float> staged_ratios = data::detail::alloc_vector<float>(rows_n);
  std::vector<std::uint32_t> kept_per_chunk = data::detail::alloc_vector<std::uint32_t>(n_chunks);
  std::vector<std::uint8_t> chunk_overflow = data::detail::alloc_vector<std::uint8_t>(n_chunks);
  const GradientPair* in = pairs.data();
  GradientPair* out = sample.gradients.data();

  pool::for_each_chunk(0, rows_n, kKeepChunkRows, [&](std::size_t lo, std::size_t hi) {
    const std::size_t c = lo / kKeepChunkRows;
    rng::Rng stream = rng::Rng::seed_from_u64(seed ^ ((static_cast<std::uint64_t>(c) + 1) * rng::kGolden));
    std::size_t kept = 0;
    bool overflow = false;
    for (std::size_t r = lo; r < hi; ++r) {
      // Every row consumes its output, needed or not.
      const float u = rng::unit_f32(stream.next_u64());
      const float x = norms[r];
      const float ratio = floored ? (x / scale) / floor_mu : x / mu;
      const bool keep = ratio >= 1.0f || (ratio > 0.0f && u <= ratio);
      if (!keep) continue;
      staged_rows[lo + kept] = static_cast<std::uint32_t>(r);
      staged_ratios[lo + kept] = ratio;
      ++kept;
      const GradientPair* src = in + r * ppr;
      GradientPair* dst = out + r * ppr;
      if (ratio >= 1.0f) {
        for (std::size_t j = 0; j < ppr; ++j) dst[j] = src[j];
      } else {
        const float inv = 1.0f / ratio;
        for (std::size_t j = 0; j < ppr; ++j) {
          const GradientPair q{src[j].grad * inv, src[j].hess * inv};
          overflow |= !std::isfinite(q.grad) || !std::isfinite(q.hess);
          dst[j] = q;
        }
      }
    }
    kept_per_chunk[c] = static_cast<std::uint32_t>(kept);
    chunk_overflow[c] = overflow ? 1 : 0;
  });

  std::size_t total = 0;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    // The rows unchanged at ratio >= 1 are finite (their norms were), so
    // only the divided ones can leave f32.
    if (chunk_overflow[c]) return fail(sampling_error());
    total += kept_per_chunk[c];
  }
  sample.rows.resize(total);
  sample.ratios.resize(total);
  std::size_t at = 0;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const std::size_t lo = c * kKeepChunkRows;
    const std::size_t cnt = kept_per_chunk[c];
    std::copy_n(staged_rows.begin() + static_cast<std::ptrdiff_t>(lo), cnt,
                sample.rows.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(staged_ratios.begin() + static_cast<std::ptrdiff_t>(lo), cnt,
                sample.ratios.begin() + static_cast<std::ptrdiff_t>(at));
    at += cnt;
  }
  return std::optional<GradientSample>(std::move(sample));
}

}  // namespace tarnvelde::training
