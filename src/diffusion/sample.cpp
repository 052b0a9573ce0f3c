// DiffusionModel::sample: every (row, sample) pair starts from Gaussian noise
// at t = 1 and is carried to t = 1e-5 by the regressor: Euler or Heun steps
// of the learned velocity for flow matching, Euler-Maruyama steps of the
// reverse-time SDE for a score model. Every Gaussian value is a pure
// function of (seed, row, sample, index), so the draws depend neither on
// the batching nor on the thread count.
//
// The regressor predicts with its default iteration range: with early
// stopping that is the best iteration's trees, without it every tree.

#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "diffusion/buffers.hpp"
#include "diffusion/checks.hpp"
#include "diffusion/model.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion {

namespace {

// Mixed into the seed before any key is derived; changing it changes every sample drawn for a
// given seed.
constexpr std::uint64_t kSampleStream = 0x5eed0004;
// Upper limit on pairs per regressor call, which bounds the input matrix: 40000 pairs run as
// batches of 16384, 16384 and 7232.
constexpr std::size_t kBatchPairs = 16384;
constexpr double kF32Max = 3.4028234663852886e38;
constexpr double kF64HalfMax = std::numeric_limits<double>::max() / 2;

Error diverged() { return Error::invalid_parameter("n_steps", "sampling diverged to non-finite values; use more steps"); }

// NaN compares false, so it is refused together with infinities and values too large for a float.
bool within_f32(double v) noexcept { return std::abs(v) <= kF32Max; }

// The counter normal of one pair.
struct PairNormal {
  std::uint64_t key;

  double operator()(std::uint64_t i) const noexcept {
    // Index i uses counters 2i + 1 and 2i + 2, so index 0 takes 1 and 2, index 1 takes 3 and 4,
    // and no two indices share a uniform.
    const double u1 = rng::unit_f64(rng::mix(key + (2 * i + 1) * rng::kGolden));
    const double u2 = rng::unit_f64(rng::mix(key + (2 * i + 2) * rng::kGolden));
    // Taking the logarithm of 1 - u1 makes u1 = 0 give a radius of 0 rather than infinity.
    return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
};

// pairs x width, or std::bad_alloc when the product does not fit.
std::size_t checked_size(std::size_t pairs, std::size_t width) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(pairs, width, &n)) throw std::bad_alloc();
  return n;
}

// One batch's regressor inputs: the features are written once, the state
// and tail columns before every prediction.
class BatchInputs {
 public:
  BatchInputs(std::size_t pairs, std::size_t n_outputs, std::size_t n_features, std::size_t tail)
      : pairs_(pairs), n_outputs_(n_outputs), n_features_(n_features), width_(n_outputs + n_features + tail),
        values_(checked_size(pairs, width_), 0.0f) {}

  float* row(std::size_t b) noexcept { return values_.data() + b * width_; }

  Result<model::PredictionMatrix> predict(const model::BoostedModel& regressor, std::span<const double> state,
                                          double scale, float time, float log_noise) {
    for (std::size_t b = 0; b < pairs_; ++b) {
      float* r = row(b);
      // Scaling applies only to the copy the regressor sees; the caller's state stays in double
      // precision and unscaled.
      for (std::size_t k = 0; k < n_outputs_; ++k) r[k] = static_cast<float>(state[b * n_outputs_ + k] * scale);
      r[n_outputs_ + n_features_] = time;
      // The width tells whether the second tail column exists; without it, log_noise is ignored.
      if (width_ == n_outputs_ + n_features_ + 2) r[n_outputs_ + n_features_ + 1] = log_noise;
    }
    if (regressor.n_features != width_) {
      return fail(Error::dimension_mismatch("prediction feature count", regressor.n_features, width_));
    }
    return regressor.predict_margins(data::RowSource::of(data::DenseBlock{values_, width_}), std::nullopt);
  }

 private:
  // Declaration order matters: width_ must be initialized before values_, whose size is computed
  // from it.
  std::size_t pairs_, n_outputs_, n_features_, width_;
  std::vector<float> values_;
};

}  // namespace

Result<std::vector<float>> DiffusionModel::sample(const data::DMatrix& data, std::uint64_t n_samples,
                                                  std::uint64_t seed, std::optional<std::uint64_t> n_steps_arg,
                                                  const util::StopSignal& stop) const {
  if (n_samples < 1) return fail(Error::invalid_parameter("n_samples", "must be at least 1"));
  if (data.n_cols() != n_features) return fail(Error::dimension_mismatch("sampling feature count", n_features, data.n_cols()));
  if (data.base_margin()) return fail(Error::invalid_data("base_margin", "diffusion models do not support base margins"));
  const std::size_t rows = data.n_rows();
  const std::size_t n_out = n_outputs;
  std::size_t pairs = 0;
  std::size_t total = 0;
  // Zero rows pass this check with pairs = 0, so the batch loop never runs and the result is
  // empty.
  if (__builtin_mul_overflow(rows, n_samples, &pairs) || __builtin_mul_overflow(pairs, n_out, &total)) {
    return fail(Error::invalid_parameter("n_samples", "rows × samples × outputs overflows usize"));
  }

  // The output first: a count nobody can hold is refused before any
  // prediction.
  auto allocated = try_vector<float>(total, 0.0f);
  if (!allocated) return fail(Error::invalid_parameter("n_samples", text::cat(total, " values do not fit in memory")));
  std::vector<float> out = std::move(*allocated);

  // The residualizer's mean prediction per (row, output).
  std::vector<double> mean_prediction;
  if (residualizer) {
    mean_prediction.assign(rows * n_out, 0.0);
    // Sums the predictions of all the residualizer's models and divides by their number
    // afterwards. The result depends on the row alone, so it is computed once and shared by all
    // samples of that row.
    for (const model::BoostedModel& m : residualizer->models) {
      if (m.n_features != data.n_cols()) return fail(Error::dimension_mismatch("prediction feature count", m.n_features, data.n_cols()));
      auto margins = m.predict_margins(data::RowSource::of(data), std::nullopt);
      if (!margins) return fail(std::move(margins.error()));
      for (std::size_t i = 0; i < mean_prediction.size(); ++i) mean_prediction[i] += static_cast<double>(margins->values[i]);
    }
    const double folds = static_cast<double>(residualizer->models.size());
    for (double& v : mean_prediction) v /= folds;
  }

  const std::vector<float> features = dense_feature_matrix(data);
  // A missing argument and an explicit 0 both fall back to the model's own step count.
  const std::uint64_t steps = n_steps_arg && *n_steps_arg != 0 ? *n_steps_arg : n_steps;
  // 0.99999 is the distance from t = 1 to 1e-5. With 100 steps dt is 0.0099999, and the last step
  // starts at t = 0.0100099 and ends at 1e-5.
  const double dt = 0.99999 / static_cast<double>(steps);
  const auto* score = std::get_if<ScoreConfig>(&method);
  const auto* flow = std::get_if<FlowMatchingConfig>(&method);
  // The exploding SDE starts with noise of standard deviation sigma_max; the other processes start
  // from unit noise.
  const double initial_scale = score && score->sde.kind == SdeKind::VarianceExploding ? score->sde.hi : 1.0;
  const std::uint64_t k0 = rng::mix((seed ^ kSampleStream) + rng::kGolden);
  const std::size_t tail = tail_columns(method);

  for (std::size_t p0 = 0; p0 < pairs; p0 += kBatchPairs) {
    if (stop.requested()) return fail(util::stopped_error());
    const std::size_t batch = std::min(kBatchPairs, pairs - p0);
    BatchInputs inputs(batch, n_out, n_features, tail);
    std::vector<PairNormal> normal(batch);
    for (std::size_t b = 0; b < batch; ++b) {
      const std::uint64_t p = p0 + b;
      // Pairs are numbered row by row, with all samples of a row adjacent. The final loop decodes
      // p the same way.
      const std::uint64_t row = p / n_samples;
      const std::uint64_t s = p % n_samples;
      const float* f = features.data() + row * n_features;
      float* r = inputs.row(b);
      for (std::size_t c = 0; c < n_features; ++c) r[n_out + c] = f[c];
      // Keys are chained from seed to row to sample. They use the global row and sample numbers,
      // not the position b in the batch.
      const std::uint64_t kr = rng::mix((row ^ k0) + rng::kGolden);
      normal[b] = PairNormal{rng::mix((s ^ kr) + rng::kGolden)};
    }
    std::vector<double> state(batch * n_out);
    for (std::size_t b = 0; b < batch; ++b)
      for (std::size_t k = 0; k < n_out; ++k) state[b * n_out + k] = normal[b](k) * initial_scale;
    std::vector<double> second;
    if (flow && flow->solver == FlowSolver::Heun) second.resize(state.size());

    for (std::uint64_t j = 0; j < steps; ++j) {
      if (stop.requested()) return fail(util::stopped_error());
      // Computed from j rather than by repeated subtraction, so rounding does not build up, and j
      // = 0 gives exactly 1.0.
      const double t = 1.0 - static_cast<double>(j) * dt;
      if (flow) {
        auto v = inputs.predict(regressor, state, 1.0, static_cast<float>(t), 0.0f);
        if (!v) return fail(std::move(v.error()));
        if (flow->solver == FlowSolver::Euler) {
          // Subtracts because time runs backwards from 1.
          for (std::size_t i = 0; i < state.size(); ++i) state[i] -= static_cast<double>(v->values[i]) * dt;
        } else {
          for (std::size_t i = 0; i < state.size(); ++i) {
            // Heun's trial point is a full Euler step. It is range-checked before use because
            // predict narrows it to float.
            second[i] = state[i] - static_cast<double>(v->values[i]) * dt;
            if (!within_f32(second[i])) return fail(diverged());
          }
          auto w = inputs.predict(regressor, second, 1.0, static_cast<float>(1.0 - static_cast<double>(j) * dt - dt), 0.0f);
          if (!w) return fail(std::move(w.error()));
          for (std::size_t i = 0; i < state.size(); ++i) {
            const double a = static_cast<double>(v->values[i]);
            const double c = static_cast<double>(w->values[i]);
            // Averages the two velocities, halving each first when their sum could overflow.
            const double mid = std::abs(a) <= kF64HalfMax && std::abs(c) <= kF64HalfMax ? (a + c) / 2 : a / 2 + c / 2;
            state[i] -= mid * dt;
          }
        }
      } else {
        const ScoreCoefficients sc = score_coefficients(score->sde, t);
        const bool edm = score->parameterization.kind == Parameterization::Kind::Edm;
        const double d = score->parameterization.sigma_data;
        // These factors matter for edm. With sigma_data = 0.5 and s = 1.2, c = 0.25 + 1.44 = 1.69,
        // so c_in is about 0.769, c_out about 0.462 and c_skip about 0.148.
        const double c = d * d + sc.s * sc.s;
        const double c_in = edm ? 1.0 / std::sqrt(c) : 1.0;
        const double c_out = (d * sc.s) / std::sqrt(c);
        const double c_skip = (d * d) / c;
        const double s2 = sc.s * sc.s;
        const double noise_scale = std::sqrt(dt * sc.g2);
        auto pred = inputs.predict(regressor, state, c_in, static_cast<float>(t), static_cast<float>(std::log(sc.s)));
        if (!pred) return fail(std::move(pred.error()));
        for (std::size_t b = 0; b < batch; ++b) {
          for (std::size_t k = 0; k < n_out; ++k) {
            const std::size_t i = b * n_out + k;
            const double x = state[i];
            const double f_pred = static_cast<double>(pred->values[i]);
            // For edm the prediction is first combined with the state into an estimate of the
            // clean value, from which the score follows as (m * estimate - x) / s2. Otherwise the
            // prediction divided by s is the score.
            const double score_value = edm ? (sc.m * (c_skip * x + c_out * f_pred) - x) / s2 : f_pred / sc.s;
            // One Euler-Maruyama step backwards in time: the drift's sign is reversed, the score
            // term is added, and fresh noise of variance dt * g2 goes in, on the last step as
            // well.
            state[i] = x + (sc.g2 * score_value - sc.f * x) * dt + noise_scale * normal[b](n_out * (j + 1) + k);
          }
        }
      }
      // Checked after every step, since the next prediction narrows the state to float.
      for (const double x : state)
        if (!within_f32(x)) return fail(diverged());
    }

    for (std::size_t b = 0; b < batch; ++b) {
      const std::uint64_t p = p0 + b;
      const std::uint64_t row = p / n_samples;
      for (std::size_t k = 0; k < n_out; ++k) {
        const double x = state[b * n_out + k];
        double y = 0.0;
        if (residualizer) {
          // Undoes the residual scaling first and the target scaling last. With x = 1, scale 2,
          // mean prediction 0.5, center 0.1, target scale 10 and target mean 3, y = 2.6 * 10 + 3 =
          // 29.
          y = (x * residualizer->scale[k] + mean_prediction[row * n_out + k] + residualizer->center[k]) * target_scale[k] +
              target_mean[k];
        } else {
          y = x * target_scale[k] + target_mean[k];
        }
        const float y32 = static_cast<float>(y);
        // Tests the narrowed value, since that is what the caller receives.
        if (!std::isfinite(y32)) return fail(diverged());
        // With 3 samples and 2 outputs, row 1, sample 2, output 1 has p = 5 and lands at index 11.
        out[p * n_out + k] = y32;
      }
    }
  }
  return out;
}

}  // namespace tarnvelde::diffusion
