// Class groups, counter normals, level predictions and the two integrators of
// forest sampling.

#include "diffusion/forest/sampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "data/rows.hpp"
#include "diffusion/buffers.hpp"
#include "diffusion/forest/schedule.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

// Element loops go parallel above this many state values, in row chunks.
inline constexpr std::size_t kParallelValues = 65536;
// Divided by the row width to get rows per chunk: at a width of 10 a chunk holds 1638 rows.
inline constexpr std::size_t kChunkValues = 16384;
// Rows a level's model predicts at once.
inline constexpr std::size_t kPredictRows = std::size_t{1} << 20;

// Calls body with half-open row ranges that together cover all rows. Chunks may run at the same
// time, so a body may write only to its own rows. Small states and single-threaded pools run
// inline as one range.
template <class F>
void for_row_chunks(std::size_t n_rows, std::size_t z, F&& body) {
  if (n_rows * z <= kParallelValues || pool::current_num_threads() <= 1) {
    body(std::size_t{0}, n_rows);
    return;
  }
  // A row wider than the chunk size still needs a chunk of one row. A width of zero never reaches
  // this division, because its product is zero and takes the inline path above.
  const std::size_t chunk = std::max<std::size_t>(1, kChunkValues / z);
  pool::for_each_chunk(0, n_rows, chunk, body);
}

// Whether every value is finite, in parallel chunks for large states.
bool all_finite(std::span<const double> state, std::size_t z) {
  const std::size_t n = z == 0 ? 0 : state.size() / z;
  std::atomic<bool> ok{true};
  for_row_chunks(n, z, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo * z; i < hi * z; ++i)
      if (!std::isfinite(state[i])) {
        // The flag only goes from true to false, so concurrent stores agree and need no ordering.
        // The return ends this chunk only; others run on.
        ok.store(false, std::memory_order_relaxed);
        return;
      }
  });
  return ok.load();
}

Error too_many_values(std::string_view name, std::uint64_t n) {
  return Error::invalid_parameter(name, text::cat(n, " values do not fit in memory"));
}

}  // namespace

Error diverged() { return Error::invalid_parameter("n_t", "sampling diverged to non-finite values"); }

// Mixing the stream constant into the seed gives each purpose its own sequence, so initial noise,
// step noise and class draws of one seed do not reuse each other's counters.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t stream) noexcept {
  return rng::mix((seed ^ stream) + rng::kGolden);
}

std::uint64_t row_key(std::uint64_t key, std::uint64_t row) noexcept { return rng::mix((row ^ key) + rng::kGolden); }

// Each index uses two counters of its own: index 0 takes 1 and 2, index 1 takes 3 and 4. The
// logarithm is taken of 1 - u1 because u1 can be 0 but not 1, which keeps the argument above zero.
double counter_normal(std::uint64_t r, std::uint64_t index) noexcept {
  const double u1 = rng::unit_f64(rng::mix(r + (2 * index + 1) * rng::kGolden));
  const double u2 = rng::unit_f64(rng::mix(r + (2 * index + 2) * rng::kGolden));
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Counts the rows per class first, then builds groups only for classes that occur, in ascending
// class order. Classes 2, 0, 2 give a group for class 0 with row 1 and one for class 2 with rows 0
// and 2. The plan stores a pointer to the model, which must therefore outlive it.
Result<SamplingPlan> group_rows_by_class(const ForestModel& model, std::span<const std::uint32_t> class_of_row,
                                         std::string_view size_name, const util::StopSignal& stop) {
  const std::size_t n = class_of_row.size();
  const std::size_t z = model.width();
  const auto values = checked_mul(n, z);
  if (!values) return fail(Error::invalid_parameter(size_name, "the sampling state overflows usize"));
  SamplingPlan plan;
  plan.model = &model;
  plan.n_rows = n;
  plan.stop = stop;
  const std::size_t n_classes = model.n_classes();
  std::vector<std::size_t> counts(n_classes, 0);
  for (std::uint32_t c : class_of_row) ++counts[c];
  try {
    std::vector<std::size_t> group_of(n_classes, 0);
    for (std::uint32_t c = 0; c < n_classes; ++c) {
      if (counts[c] == 0) continue;
      // Maps a class to its place in plan.groups, which differs from the class index once a class
      // is absent. Absent classes keep 0, which no row ever looks up.
      group_of[c] = plan.groups.size();
      ClassGroup g;
      g.cls = c;
      g.rows.reserve(counts[c]);
      g.features.assign(counts[c] * z, 0.0f);
      plan.groups.push_back(std::move(g));
    }
    // Visiting rows in order is what makes each group's row list increasing.
    for (std::size_t i = 0; i < n; ++i) plan.groups[group_of[class_of_row[i]]].rows.push_back(i);
    plan.predictions.assign(*values, 0.0);
  } catch (const std::bad_alloc&) {
    return fail(too_many_values(size_name, *values));
  } catch (const std::length_error&) {  // past what a vector can hold
    return fail(too_many_values(size_name, *values));
  }
  // Every level predicts a handful of rows once, so laying the models out
  // for prediction dominates a first run: lay out all the run will use at
  // once, in parallel (each model keeps its layout for later runs).
  std::vector<const model::BoostedModel*> used;
  // Models are stored by class, then level, then output, and predict_level_models must index them
  // the same way. With 50 levels and 4 outputs, class 2 starts at model 400.
  const std::size_t per_class = model.n_t * model.outputs_per_level();
  for (const ClassGroup& g : plan.groups)
    for (std::size_t i = 0; i < per_class; ++i) used.push_back(&model.models[g.cls * per_class + i]);
  pool::for_each_index(0, used.size(), [&](std::size_t i) {
    // The call is made for the layout it caches, so its result is dropped. A stop request merely
    // skips the remaining layouts; the plan is still returned, and the next prediction reports the
    // stop.
    if (!stop.requested()) (void)used[i]->compact_forest();
  });
  return plan;
}

Result<std::vector<double>> allocate_state(const SamplingPlan& plan, std::string_view size_name) {
  const std::uint64_t n = plan.n_rows * plan.model->width();  // checked by the plan
  auto state = try_vector<double>(n);
  if (!state) return fail(too_many_values(size_name, n));
  return std::move(*state);
}

void initial_noise(const SamplingPlan& plan, std::uint64_t seed, std::span<double> state) {
  const std::size_t z = plan.model->width();
  const std::uint64_t key = stream_key(seed, kInitialNoiseStream);
  for_row_chunks(plan.n_rows, z, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t row = lo; row < hi; ++row) {
      const std::uint64_t rk = row_key(key, row);
      for (std::size_t s = 0; s < z; ++s) state[row * z + s] = counter_normal(rk, s);
    }
  });
}

// Gathers each group's rows from the state into its dense f32 matrix, runs the group's models on
// it and scatters the margins back by output row. The predictions thus share the state's layout,
// and integrators can combine the two element by element.
Status predict_level_models(SamplingPlan& plan, std::span<const double> state, std::uint64_t level) {
  const ForestModel& m = *plan.model;
  const std::size_t z = m.width();
  const std::size_t p = m.outputs_per_level();
  if (plan.stop.requested()) return fail(util::stopped_error());
  // A model that returns fewer margins than there are slots leaves the rest untouched, so without
  // this they would carry values from the previous level.
  std::fill(plan.predictions.begin(), plan.predictions.end(), 0.0);
  for (ClassGroup& g : plan.groups) {
    const std::size_t n = g.rows.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = state.data() + g.rows[i] * z;
      float* dst = g.features.data() + i * z;
      for (std::size_t s = 0; s < z; ++s) {
        const float f = static_cast<float>(src[s]);
        // A finite double such as 1e39 becomes infinite in the cast to f32, so the test has to
        // follow the narrowing.
        if (std::isinf(f)) return fail(diverged());
        dst[s] = f;
      }
    }
    // Class 1 at level 3, with 50 levels and 4 outputs, starts at (50 + 3) * 4 = 212.
    const std::size_t first = (static_cast<std::size_t>(g.cls) * m.n_t + level) * p;
    for (std::size_t o = 0; o < p; ++o) {
      const model::BoostedModel& booster = m.models[first + o];
      if (booster.n_features != z)
        return fail(Error::dimension_mismatch("prediction feature count", booster.n_features, z));
      // Row chunks, so that a stop request waits for one chunk's
      // predictions at most; every row's margins are its own.
      for (std::size_t lo = 0; lo < n; lo += kPredictRows) {
        if (plan.stop.requested()) return fail(util::stopped_error());
        const std::size_t hi = std::min(n, lo + kPredictRows);
        const data::RowSource rows = data::RowSource::of(
            data::DenseBlock{std::span<const float>(g.features).subspan(lo * z, (hi - lo) * z), z});
        auto margins = booster.predict_margins(rows, model::IterationRange::all());
        if (!margins) return fail(std::move(margins.error()));
        const std::size_t width = margins->width;
        for (std::size_t i = lo; i < hi; ++i) {
          // Margins are numbered from the start of the chunk, group rows from the start of the
          // group, and the output by table row, hence the three different indices.
          double* out = plan.predictions.data() + g.rows[i] * z;
          const float* mr = margins->values.data() + (i - lo) * width;
          // With per_output, model o supplies slot o from its first margin. Otherwise one model's
          // margins fill the slots from 0 upward, capped at z so that a wider output cannot spill
          // into the next row.
          if (m.per_output) {
            out[o] = static_cast<double>(mr[0]);
          } else {
            const std::size_t k = std::min(width, z);
            for (std::size_t j = 0; j < k; ++j) out[j] = static_cast<double>(mr[j]);
          }
        }
      }
    }
  }
  return {};
}

Status flow_integrate(SamplingPlan& plan, std::uint64_t seed, std::span<double> state) {
  const ForestModel& m = *plan.model;
  const std::size_t z = m.width();
  initial_noise(plan, seed, state);
  // The levels are the ends of n_t - 1 equal steps over the unit interval: 51 levels give 50 steps
  // of 0.02. The last level is only an end point, so its models are not evaluated.
  const double h = 1.0 / static_cast<double>(m.n_t - 1);
  for (std::uint64_t i = 0; i + 1 < m.n_t; ++i) {
    if (auto st = predict_level_models(plan, state, i); !st) return st;
    const double* v = plan.predictions.data();
    for_row_chunks(plan.n_rows, z, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t e = lo * z; e < hi * z; ++e) state[e] += v[e] * h;
    });
    // Checked after every step so that a diverged state, NaN included, ends the run before more
    // predictions are spent on it.
    if (!all_finite(state, z)) return fail(diverged());
  }
  return {};
}

namespace {

// The scores of level k: the observed entries noised into the state first
// (they stay there), then -prediction / sigma(t_k).
Status noise_observed(SamplingPlan& plan, const VpSchedule& vp, std::uint64_t seed, std::span<const double> observed,
                      std::span<double> state, std::uint64_t level, std::uint64_t step) {
  const ForestModel& m = *plan.model;
  const std::size_t z = m.width();
  const double t = level_time(level, m.n_t);
  const double a = vp.alpha(t);
  const double sd = vp.sigma(t);
  if (!observed.empty()) {
    const std::uint64_t key = stream_key(seed, kObservedNoiseStream);
    for_row_chunks(plan.n_rows, z, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t row = lo; row < hi; ++row) {
        const std::uint64_t rk = row_key(key, row);
        for (std::size_t s = 0; s < z; ++s) {
          const double y = observed[row * z + s];
          if (std::isnan(y)) continue;
          // Brings the known value to the noise of this level, so that it matches the rest of the
          // state. The index grows with the step, not the level, so a level visited again after a
          // jump gets fresh noise.
          state[row * z + s] = a * y + sd * counter_normal(rk, z * step + s);
        }
      }
    });
  }
  // Has to follow the loop above, because the models must see the observed entries when predicting
  // the unobserved ones.
  if (auto st = predict_level_models(plan, state, level); !st) return st;
  double* p = plan.predictions.data();
  const std::size_t n = plan.n_rows * z;
  // Done in place: plan.predictions holds scores from here until the next prediction overwrites
  // them.
  for (std::size_t e = 0; e < n; ++e) p[e] = -p[e] / sd;
  return {};
}

}  // namespace

// Three counters drive the loop. pos is the number of levels descended and falls back on a jump, r
// counts the repeats of the current stretch, and s counts every step taken and never falls, which
// keeps noise indices unique.
Status reverse_sde_integrate(SamplingPlan& plan, std::uint64_t seed, std::span<const double> observed,
                             std::uint64_t resample, std::uint64_t jump, std::span<double> state) {
  const ForestModel& m = *plan.model;
  const std::size_t z = m.width();
  const VpSchedule vp{m.method.beta_min, m.method.beta_max};
  const std::uint64_t step_key = stream_key(seed, kStepNoiseStream);
  const std::uint64_t jump_key = stream_key(seed, kJumpNoiseStream);
  initial_noise(plan, seed, state);
  std::uint64_t s = 0;
  std::uint64_t r = 0;
  std::uint64_t pos = 0;
  while (pos + 1 < m.n_t) {
    // Runs from n_t - 1 down to 1; level 0 is left for the closing step after the loop.
    const std::uint64_t level = m.n_t - 1 - pos;
    const double t = level_time(level, m.n_t);
    const double dt = t - level_time(level - 1, m.n_t);
    const double b = vp.beta(t);
    const double f = -0.5 * b;
    if (auto st = noise_observed(plan, vp, seed, observed, state, level, s); !st) return st;
    const double* score = plan.predictions.data();
    const double g = std::sqrt(dt * b);
    for_row_chunks(plan.n_rows, z, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t row = lo; row < hi; ++row) {
        const std::uint64_t rk = row_key(step_key, row);
        for (std::size_t k = 0; k < z; ++k) {
          double& x = state[row * z + k];
          // One Euler-Maruyama step backwards in time: dt is positive, so the reverse drift f * x
          // - b * score is subtracted, and noise of deviation sqrt(b * dt) is added.
          x = x - (f * x - score[row * z + k] * b) * dt + g * counter_normal(rk, z * s + k);
        }
      }
    });
    if (!all_finite(state, z)) return fail(diverged());
    ++s;
    ++pos;
    if (jump >= 1) {
      // With jump 5 and resample 3, reaching pos 5 sends the run back to 0 twice, with r going to
      // 1 and 2. The third arrival fails the test on r, resets it below and lets the run go on to
      // the next stretch.
      if (pos >= jump && pos % jump == 0 && r + 1 < resample) {
        // The state now sits at level - 1, and the jump lifts it by jump levels. Since pos >=
        // jump, the upper level is at most n_t - 1.
        const double span_t = level_time(level - 1 + jump, m.n_t) - level_time(level - 1, m.n_t);
        const double gj = std::sqrt(b * span_t);
        for_row_chunks(plan.n_rows, z, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t row = lo; row < hi; ++row) {
            const std::uint64_t rk = row_key(jump_key, row);
            for (std::size_t k = 0; k < z; ++k) {
              double& x = state[row * z + k];
              // Applies the forward process over the whole stretch in one Euler step, using the
              // rate b of the step just taken. Its noise has its own stream, so sharing s with the
              // next reverse step repeats no draw.
              x = x + f * x * span_t + gj * counter_normal(rk, z * s + k);
            }
          }
        });
        ++r;
        pos -= jump;
      } else if (pos % jump == 0) {
        r = 0;
      }
    }
  }
  const double sd0 = vp.sigma(0.001);
  if (auto st = noise_observed(plan, vp, seed, observed, state, 0, s); !st) return st;
  const double* score = plan.predictions.data();
  const std::size_t n = plan.n_rows * z;
  // The closing step moves the state along the score by the variance and adds no noise, so the
  // result is a denoised estimate.
  for (std::size_t e = 0; e < n; ++e) state[e] = state[e] + score[e] * (sd0 * sd0);
  // Puts the exact observed values back, since the state holds only noised and then denoised
  // versions of them.
  if (!observed.empty())
    for (std::size_t e = 0; e < n; ++e)
      if (!std::isnan(observed[e])) state[e] = observed[e];
  if (!all_finite(state, z)) return fail(diverged());
  return {};
}

}  // namespace tarnvelde::diffusion::forest
