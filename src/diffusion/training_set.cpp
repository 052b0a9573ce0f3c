/*
 * Builds the regression matrix a diffusion regressor learns from, repeating each listed row and
 * mixing its targets with Gaussian noise. Sizes are checked and memory is taken first, then all
 * times are drawn, then the noise, row by row. The generator and the normal cache run through both
 * drawing stages, so the order of draws decides the result for a given seed. The finished inputs
 * become a matrix that receives feature types only when a categorical feature exists, and labels
 * last.
 */
#include "diffusion/training_set.hpp"

#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include "diffusion/buffers.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion {

double CachedNormal::next(rng::Rng& rng) noexcept {
  // Each pair of uniforms yields two normals, so the generator advances only on every other call.
  // Copying or resetting the cache between calls shifts the later draws.
  if (has) {
    has = false;
    return cached;
  }
  const double u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  // Taking 1 - u1 keeps the logarithm finite when u1 is 0.
  const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
  const double theta = 2.0 * std::numbers::pi * u2;
  cached = r * std::sin(theta);
  has = true;
  return r * std::cos(theta);
}

std::uint64_t pure_noise_count(std::uint64_t n) noexcept {
  // For n = 50 the product 2.5 rounds to 2, and for n = 30 the product 1.5 also rounds to 2.
  const double k = std::nearbyint(0.05 * static_cast<double>(n));  // ties to even
  std::uint64_t k1 = 0;
  if (k >= 18446744073709551615.0) {
    k1 = ~std::uint64_t{0};
  } else if (k > 0.0) {
    k1 = static_cast<std::uint64_t>(k);
  }
  // Small sets still get one copy: n = 5 rounds 0.25 down to 0 and is raised to 1. The cap that
  // follows brings the count back to 0 when n is 0.
  if (k1 == 0) k1 = 1;
  if (k1 > n) k1 = n;
  return k1;
}

namespace {

template <class T>
Status allocate(std::vector<T>& v, std::size_t n, T fill) {
  auto allocated = try_vector<T>(n, fill);
  if (!allocated) return fail(Error::invalid_parameter("n_repeats", text::cat(n, " values do not fit in memory")));
  v = std::move(*allocated);
  return {};
}

}  // namespace

Result<TrainingSetBuffers> allocate_training_set(const Method& method, std::size_t n_rows, std::size_t n_features,
                                                 std::size_t n_outputs, std::uint64_t n_repeats) {
  // The tail holds the time column and, when the method asks for it, the log noise level; the
  // builder writes both by offset, so tail_columns must count them.
  const std::size_t width = n_outputs + n_features + tail_columns(method);
  std::size_t n = 0;
  std::size_t cells = 0;
  std::size_t label_cells = 0;
  // With 100 rows, 10 repeats, 5 features, 2 outputs and one tail column, n is 1000, the width 8,
  // the inputs 8000 cells and the labels 2000.
  if (__builtin_mul_overflow(n_rows, n_repeats, &n) || __builtin_mul_overflow(n, width, &cells) ||
      __builtin_mul_overflow(n, n_outputs, &label_cells)) {
    return fail(Error::invalid_parameter("n_repeats", "the training set size overflows usize"));
  }
  TrainingSetBuffers b;
  b.n_rows = n_rows;
  b.n_repeats = n_repeats;
  if (auto s = allocate(b.inputs, cells, 0.0f); !s) return fail(std::move(s.error()));
  if (auto s = allocate(b.labels, label_cells, 0.0f); !s) return fail(std::move(s.error()));
  if (auto s = allocate(b.times, n, 0.0); !s) return fail(std::move(s.error()));
  if (!is_score(method) && time_sampling_of(method).kind == TimeSampling::Kind::Uniform && n > 0) {
    if (auto s = allocate<std::uint64_t>(b.order, n, 0); !s) return fail(std::move(s.error()));
  }
  return b;
}

Result<data::DMatrix> build_noised_training_set(const Method& method, std::span<const float> features,
                                                std::size_t n_features, std::span<const double> targets,
                                                std::size_t n_outputs, std::span<const std::uint8_t> feature_types,
                                                std::span<const std::uint64_t> rows, std::uint64_t n_repeats,
                                                rng::Rng& rng, CachedNormal& cache) {
  // Allocation comes before any draw, so a failure here leaves the generator and the cache
  // untouched.
  auto buffers = allocate_training_set(method, rows.size(), n_features, n_outputs, n_repeats);
  if (!buffers) return fail(std::move(buffers.error()));
  return build_noised_training_set(method, features, n_features, targets, n_outputs, feature_types, rows,
                                   std::move(*buffers), rng, cache);
}

Result<data::DMatrix> build_noised_training_set(const Method& method, std::span<const float> features,
                                                std::size_t n_features, std::span<const double> targets,
                                                std::size_t n_outputs, std::span<const std::uint8_t> feature_types,
                                                std::span<const std::uint64_t> rows, TrainingSetBuffers&& buffers,
                                                rng::Rng& rng, CachedNormal& cache) {
  TARNVELDE_ASSERT(buffers.n_rows == rows.size(), "training set buffers sized for other rows");
  const std::uint64_t n_repeats = buffers.n_repeats;
  // The width is recomputed from the arguments, so the method and the feature and output counts
  // must be those the buffers were allocated with; the assertion covers only the row count.
  const std::size_t width = n_outputs + n_features + tail_columns(method);
  const std::size_t n = buffers.times.size();
  std::vector<float> inputs = std::move(buffers.inputs);
  std::vector<float> labels = std::move(buffers.labels);
  std::vector<double> times = std::move(buffers.times);

  // Times first, in training-row order.
  const TimeSampling& ts = time_sampling_of(method);
  if (ts.kind == TimeSampling::Kind::Uniform) {
    // Every copy gets a uniform time first, even those overwritten with 1.0 below, so this loop
    // always makes n draws.
    for (double& t : times) t = rng.next_f64() * 0.99999 + kTimeMin;
    if (!is_score(method) && n > 0) {
      const std::uint64_t k1 = pure_noise_count(n);
      std::vector<std::uint64_t> order = std::move(buffers.order);
      for (std::size_t q = 0; q < n; ++q) order[q] = q;
      // A partial Fisher-Yates shuffle: step k swaps a random entry from the untouched part into
      // place k, so the k1 chosen copies are distinct. With n = 40, two different copies are moved
      // to time 1.
      for (std::uint64_t k = 0; k < k1; ++k) {
        const std::uint64_t j = k + rng.below(n - k);
        std::swap(order[k], order[j]);
        times[order[k]] = 1.0;
      }
    }
  } else {
    const NoiseTable table = noise_table(method);
    for (double& t : times) {
      // Drawn through the shared cache, so for an odd number of times the leftover sine half
      // becomes the first noise value below.
      double v = ts.mean + ts.std * cache.next(rng);
      // The draw is held within the two ends of the table before it is turned back into a time.
      v = std::fmax(v, table.log_noise.front());
      v = std::fmin(v, table.log_noise.back());
      t = time_for_log_noise(table.log_noise, table.grid, v);
    }
  }

  const std::size_t n_rows = rows.size();
  for (std::uint64_t i = 0; i < n_repeats; ++i) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Whole passes over the rows follow one another: with 3 listed rows, copy 2 of row 1 is
      // training row 7.
      const std::size_t q = static_cast<std::size_t>(i) * n_rows + r;
      // Only the source index comes from `rows`; it must lie within both features and targets, as
      // neither read is checked.
      const std::uint64_t row = rows[r];
      const double t = times[q];
      float* in = inputs.data() + q * width;
      float* label = labels.data() + q * n_outputs;
      const double* y = targets.data() + row * n_outputs;
      const float* f = features.data() + row * n_features;
      for (std::size_t c = 0; c < n_features; ++c) in[n_outputs + c] = f[c];
      in[n_outputs + n_features] = static_cast<float>(t);
      if (const auto* flow = std::get_if<FlowMatchingConfig>(&method)) {
        // Coefficients use the double time, while the regressor sees it rounded to float.
        const FlowCoefficients fc = flow_coefficients(flow->path, t);
        for (std::size_t k = 0; k < n_outputs; ++k) {
          const double e = cache.next(rng);
          in[k] = static_cast<float>(fc.alpha * y[k] + fc.sigma * e);
          // State and label must share the same draw e, since the label is the rate of change of
          // that very mixture.
          label[k] = static_cast<float>(fc.alpha_dot * y[k] + fc.sigma_dot * e);
        }
        continue;
      }
      const auto& score = std::get<ScoreConfig>(method);
      const ScoreCoefficients sc = score_coefficients(score.sde, t);
      if (score.noise_level_feature) in[n_outputs + n_features + 1] = static_cast<float>(std::log(sc.s));
      const bool edm = score.parameterization.kind == Parameterization::Kind::Edm;
      const double d = score.parameterization.sigma_data;
      // The EDM input is scaled by the root of noise variance plus data variance. With sc.m, sc.s
      // and d all 1, y = 3 and e = 1, x is 4, c is 2, the input 4/√2 ≈ 2.83 and the label (3 - 0.5
      // * 4) / (1/√2) ≈ 1.41.
      const double c = sc.s * sc.s + d * d;
      const double root = std::sqrt(c);
      for (std::size_t k = 0; k < n_outputs; ++k) {
        const double e = cache.next(rng);
        const double x = sc.m * y[k] + sc.s * e;
        if (edm) {
          in[k] = static_cast<float>(x / root);
          label[k] = static_cast<float>((y[k] - ((d * d) / c) * x) / ((d * sc.s) / root));
        } else {
          in[k] = static_cast<float>(x);
          // The label is the negated unit noise, which is the score of the noised state times
          // sc.s, so its scale does not depend on the time.
          label[k] = static_cast<float>(-e);
        }
      }
    }
  }

  auto matrix = data::DMatrix::from_vec(std::move(inputs), n, width);
  if (!matrix) return fail(std::move(matrix.error()));
  bool any_categorical = false;
  for (const std::uint8_t t : feature_types) any_categorical = any_categorical || t == data::kCategoricalFeature;
  if (any_categorical) {
    std::vector<std::uint8_t> types(width, data::kNumericFeature);
    // The caller's types start after the noised outputs, so they shift by n_outputs; state and
    // tail columns stay numeric.
    for (std::size_t c = 0; c < n_features; ++c) types[n_outputs + c] = feature_types[c];
    auto typed = data::DMatrix::set_feature_types(std::move(*matrix), types);
    if (!typed) return fail(std::move(typed.error()));
    matrix = std::move(typed);
  }
  return data::DMatrix::set_labels(std::move(*matrix), labels, n_outputs);
}

}  // namespace tarnvelde::diffusion
