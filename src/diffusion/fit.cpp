// DiffusionModel::fit: label standardization, the optional cross-fitted
// residualizer, the early-stopping split, the noised training sets and the
// one multi-output regressor. Every random stream is the seed XOR-ed with a
// constant of its own, mixed once by SplitMix64.

#include <algorithm>
#include <cmath>
#include <vector>

#include "diffusion/checks.hpp"
#include "diffusion/fit_steps.hpp"
#include "diffusion/model.hpp"
#include "diffusion/stop_hook.hpp"
#include "diffusion/training_set.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "training/api.hpp"

namespace tarnvelde::diffusion {

namespace {

// Changing any of these constants changes the draws made for a given seed, and so the model that a
// given seed reproduces.
constexpr std::uint64_t kSplitStream = 0x5eed0001;
constexpr std::uint64_t kFoldStream = 0x5eed0002;
constexpr std::uint64_t kNoiseStream = 0x5eed0003;
// The fewest rows from which fold_sizes can make two folds (80 / 40 = 2). With a single fold every
// row would be held out and its model would have nothing to train on.
constexpr std::uint64_t kResidualizerMinRows = 80;

rng::Rng stream(std::uint64_t seed, std::uint64_t constant) {
  return rng::Rng::seed_from_u64(rng::splitmix64(seed ^ constant));
}

// The generator is taken by value and each caller passes a fresh stream, so the same n and seed
// give the same permutation.
std::vector<std::uint64_t> shuffled_identity(std::size_t n, rng::Rng rng) {
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  rng.shuffle(std::span<std::uint64_t>(order));
  return order;
}

// Out-of-fold predictions of the standardized labels; the fold models are
// appended to `models`.
Status cross_fit(const ResidualizerParams& params, const data::DMatrix& data, std::span<const double> z,
                 std::size_t n_outputs, std::uint64_t seed, const util::StopSignal& stop,
                 std::vector<model::BoostedModel>& models, std::vector<double>& oof) {
  const std::size_t n = data.n_rows();
  const std::vector<std::size_t> sizes = fold_sizes(n, params.folds);
  const std::vector<std::uint64_t> order = shuffled_identity(n, stream(seed, kFoldStream));
  std::vector<float> z32(z.size());
  // The labels given to set_labels are floats, so the fold models train on z rounded to single
  // precision, while fit subtracts their predictions from the double values.
  for (std::size_t i = 0; i < z.size(); ++i) z32[i] = static_cast<float>(z[i]);
  // Indexed by original row, like z, and not by position in the shuffled order.
  oof.assign(n * n_outputs, 0.0);
  std::vector<std::size_t> fold_of(n);
  std::size_t start = 0;
  // Cuts the shuffled order into consecutive runs and notes the fold of each original row. With
  // sizes 42, 42 and 41, order[0] to order[41] go to fold 0, order[42] to order[83] to fold 1 and
  // the rest to fold 2.
  for (std::size_t g = 0; g < sizes.size(); ++g) {
    for (std::size_t i = start; i < start + sizes[g]; ++i) fold_of[order[i]] = g;
    start += sizes[g];
  }
  start = 0;
  for (std::size_t g = 0; g < sizes.size(); ++g) {
    std::vector<std::uint64_t> train_rows;
    std::vector<float> train_labels;
    train_rows.reserve(n - sizes[g]);
    train_labels.reserve((n - sizes[g]) * n_outputs);
    // Rows and labels are appended in the same pass, so the label block at position j belongs to
    // train_rows[j]. set_labels below depends on that alignment.
    for (std::size_t i = 0; i < n; ++i) {
      if (fold_of[i] == g) continue;
      train_rows.push_back(i);
      train_labels.insert(train_labels.end(), z32.begin() + static_cast<std::ptrdiff_t>(i * n_outputs),
                          z32.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_outputs));
    }
    auto selected = data.select_rows(train_rows);
    if (!selected) return fail(std::move(selected.error()));
    auto labelled = data::DMatrix::set_labels(std::move(*selected), train_labels, n_outputs);
    if (!labelled) return fail(std::move(labelled.error()));
    training::Trainer fold_trainer{
        .evals = {}, .params = params.training, .dtrain = *labelled, .num_boost_round = params.num_boost_round};
    fold_trainer.round_hook = stop_round_hook(stop);
    fold_trainer.stop = stop;
    auto trained = training::Trainer::train(std::move(fold_trainer));
    if (!trained) return fail(std::move(trained.error()));
    // Training can return a model even though a stop was requested; such a model may have been cut
    // short, so it is dropped and the stop is reported.
    if (stop.requested()) return fail(util::stopped_error());
    model::BoostedModel fold_model = std::move(trained->model);

    // The same run of the order that was marked as fold g above, so none of these rows was used to
    // train this model. `start` must advance by sizes[g] at the end of each pass to keep the two
    // loops in step.
    const std::span<const std::uint64_t> held_rows(order.data() + start, sizes[g]);
    auto held = data.select_rows(held_rows);
    if (!held) return fail(std::move(held.error()));
    if (fold_model.n_features != held->n_cols()) {
      return fail(Error::dimension_mismatch("prediction feature count", fold_model.n_features, held->n_cols()));
    }
    auto margins = fold_model.predict_margins(data::RowSource::of(*held), model::IterationRange::all());
    if (!margins) return fail(std::move(margins.error()));
    for (std::size_t i = 0; i < held_rows.size(); ++i) {
      for (std::size_t k = 0; k < n_outputs; ++k) {
        // Predictions come in the order of held_rows, so row i of the margins goes back to
        // original row held_rows[i]. The folds cover each row once, so every entry of oof is
        // written exactly once.
        oof[held_rows[i] * n_outputs + k] = static_cast<double>(margins->values[i * n_outputs + k]);
      }
    }
    models.push_back(std::move(fold_model));
    start += sizes[g];
  }
  return {};
}

// ceil(n x eval_fraction) as a count, saturating.
std::uint64_t held_out_count(std::size_t n, double eval_fraction) {
  // Rounding up means that a small positive fraction still holds out a row: 50 rows at 0.01 give
  // 0.5, hence 1. The literal below rounds to 2^64 as a double, the first value a u64 cannot hold,
  // so the cast is never reached out of range. NaN and negative products give 0.
  const double want = std::ceil(static_cast<double>(n) * eval_fraction);
  return want >= 18446744073709551615.0 ? ~std::uint64_t{0} : want > 0.0 ? static_cast<std::uint64_t>(want) : 0;
}

}  // namespace

std::vector<std::size_t> fold_sizes(std::size_t n, std::uint64_t folds) {
  // Allows at most one fold per 40 rows, so each fold has at least 40. With 125 rows and 5 folds
  // asked for, k is 3. Below 40 rows k is 0 and the list is empty.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n / 40, folds));
  std::vector<std::size_t> sizes(k, k == 0 ? 0 : n / k);
  // The first n % k folds take one extra row: 125 rows in 3 folds give 42, 42, 41. Testing g < k
  // first also keeps n % k from being evaluated when k is 0.
  for (std::size_t g = 0; g < k && g < n % k; ++g) ++sizes[g];
  return sizes;
}

// Interpolates linearly between the two nearest ranks. For 1, 2, 4, 8 and p = 0.5 the position is
// 1.5, which gives 2 + (4 - 2) x 0.5 = 3. The input must be sorted ascending and not empty, since
// n - 1 would wrap, and p must lie in [0, 1]. Capping `hi` covers p = 1, where `lo` is already the
// last index.
double interpolated_quantile(std::span<const double> sorted, double p) noexcept {
  const std::size_t n = sorted.size();
  const double pos = p * static_cast<double>(n - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, n - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

// Population standard deviation after clamping to the 1% and 99% quantiles, so a few extreme
// residuals cannot inflate the scale. If that is practically zero it falls back to a median-based
// spread, then to 1. The result is above kTiny or exactly 1, so fit can divide by it.
double robust_scale(std::span<const double> centered) {
  constexpr double kTiny = 2.220446049250313e-16;
  const std::size_t n = centered.size();
  std::vector<double> sorted(centered.begin(), centered.end());
  std::sort(sorted.begin(), sorted.end());
  const double lo = interpolated_quantile(sorted, 0.01);
  const double hi = interpolated_quantile(sorted, 0.99);
  double sum = 0.0;
  for (const double c : centered) sum += std::clamp(c, lo, hi);
  const double w = sum / static_cast<double>(n);
  double sq = 0.0;
  for (const double c : centered) {
    const double d = std::clamp(c, lo, hi) - w;
    sq += d * d;
  }
  const double spread = std::sqrt(sq / static_cast<double>(n));
  if (spread > kTiny) return spread;
  const double median = interpolated_quantile(sorted, 0.5);
  // Reuses `sorted` as scratch space, which is why the median is taken first; the deviations come
  // from `centered`, which is unchanged.
  for (std::size_t i = 0; i < n; ++i) sorted[i] = std::abs(centered[i] - median);
  std::sort(sorted.begin(), sorted.end());
  const double mad = 1.4826 * interpolated_quantile(sorted, 0.5);
  return mad > kTiny ? mad : 1.0;
}

// z carries the regression target throughout: first the standardized labels, then, with a
// residualizer, the rescaled residuals. Both noised sets are built from z, so every change to it
// has to come before them. Errors in the input are reported before the first booster is trained.
Result<DiffusionModel> DiffusionModel::fit(const DiffusionParams& params, const data::DMatrix& data,
                                           const util::StopSignal& stop) {
  if (auto s = params.validate(); !s) return fail(std::move(s.error()));
  if (auto s = check_generative_data("diffusion", data); !s) return fail(std::move(s.error()));
  const auto labels = data.labels();
  if (!labels) return fail(Error::invalid_data("labels", "fitting a diffusion model needs labels"));
  const std::size_t n = data.n_rows();
  if (n < 2) return fail(Error::invalid_data("data", "fitting a diffusion model needs at least 2 rows"));
  const std::size_t n_outputs = data.n_targets();
  const std::size_t n_features = data.n_cols();

  // Label standardization (population variance).
  std::vector<double> mean(n_outputs, 0.0);
  std::vector<double> scale(n_outputs, 1.0);
  std::vector<double> z(n * n_outputs);
  for (std::size_t k = 0; k < n_outputs; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>((*labels)[i * n_outputs + k]);
    mean[k] = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>((*labels)[i * n_outputs + k]) - mean[k];
      sq += d * d;
    }
    const double var = sq / static_cast<double>(n);
    const double root = std::sqrt(var);
    // A constant label column has zero variance, and dividing by 1 turns it into zeros instead of
    // NaN. A variance that overflowed gets the same fallback. Labels 1 and 3 give mean 2 and scale
    // 1, hence -1 and 1.
    scale[k] = var > 0.0 && std::isfinite(root) ? root : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      z[i * n_outputs + k] = (static_cast<double>((*labels)[i * n_outputs + k]) - mean[k]) / scale[k];
    }
  }

  if (params.residualizer && n < kResidualizerMinRows) {
    return fail(Error::invalid_data("data", text::cat("cross-fitted residualization needs at least ", kResidualizerMinRows,
                                                      " rows, got ", n, "; set `residualizer` to `None`")));
  }
  // With 2 rows and a fraction of 0.6 the product 1.2 rounds up to 2, which leaves no training row
  // and is refused below.
  const std::uint64_t h = params.early_stopping ? held_out_count(n, params.early_stopping->eval_fraction) : 0;
  if (h >= n) {
    return fail(Error::invalid_data(
        "data", text::cat("`early_stopping.eval_fraction` holds out ", h, " of ", n, " rows, leaving none to train on")));
  }
  // The training set's buffers are had before the residualizer is fitted, so
  // that an n_repeats nobody can hold is refused before any training.
  auto train_buffers = allocate_training_set(params.method, n - h, n_features, n_outputs, params.n_repeats);
  if (!train_buffers) return fail(std::move(train_buffers.error()));

  // The optional cross-fitted mean model; the regressor then models the
  // standardized residuals.
  std::optional<Residualizer> residualizer;
  if (params.residualizer) {
    Residualizer res;
    std::vector<double> oof;
    // Must run while z still holds the standardized labels, because the loop below overwrites z
    // with what these predictions leave over.
    if (auto s = cross_fit(*params.residualizer, data, z, n_outputs, params.seed, stop, res.models, oof); !s) {
      return fail(std::move(s.error()));
    }
    res.center.assign(n_outputs, 0.0);
    res.scale.assign(n_outputs, 1.0);
    std::vector<double> column(n);
    for (std::size_t k = 0; k < n_outputs; ++k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Each row's prediction comes from a fold model that did not train on that row, so the
        // residual is not shrunk by a model that has already seen its label.
        z[i * n_outputs + k] -= oof[i * n_outputs + k];
        sum += z[i * n_outputs + k];
      }
      res.center[k] = sum / static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) column[i] = z[i * n_outputs + k] - res.center[k];
      res.scale[k] = robust_scale(column);
      // From here on a standardized label equals oof + center + scale x z, with the residualizer's
      // center and scale; sampling has to undo the steps in that order.
      for (std::size_t i = 0; i < n; ++i) z[i * n_outputs + k] = (z[i * n_outputs + k] - res.center[k]) / res.scale[k];
    }
    residualizer = std::move(res);
  }

  // Rows of the training and held-out sets.
  const std::vector<float> features = dense_feature_matrix(data);
  std::vector<std::uint64_t> train_rows;
  std::vector<std::uint64_t> held_rows;
  if (params.early_stopping) {
    // One permutation is cut at h, so the two sets are disjoint and together cover all rows. Both
    // lists index the full `features` and `z` arrays, which are not reordered.
    const std::vector<std::uint64_t> order = shuffled_identity(n, stream(params.seed, kSplitStream));
    held_rows.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(h));
    train_rows.assign(order.begin() + static_cast<std::ptrdiff_t>(h), order.end());
  } else {
    train_rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) train_rows[i] = i;
  }

  // The training set and the held-out set draw from this one generator and cache in turn. Swapping
  // the two builds, or drawing anything in between, would change the noise for a given seed.
  rng::Rng noise = stream(params.seed, kNoiseStream);
  CachedNormal cache;
  auto train_set = build_noised_training_set(params.method, features, n_features, z, n_outputs, data.feature_types(),
                                             train_rows, std::move(*train_buffers), noise, cache);
  if (!train_set) return fail(std::move(train_set.error()));
  // The build above is not given the stop signal, so a request made during it is noticed here.
  if (stop.requested()) return fail(util::stopped_error());
  std::optional<data::DMatrix> held_set;
  if (params.early_stopping) {
    // The held-out rows are passed with a count of 1, where the training buffers were sized with
    // n_repeats.
    auto built = build_noised_training_set(params.method, features, n_features, z, n_outputs, data.feature_types(),
                                           held_rows, 1, noise, cache);
    if (!built) return fail(std::move(built.error()));
    held_set = std::move(*built);
  }

  training::Trainer trainer{.evals = {}, .params = params.training, .dtrain = *train_set,
                            .num_boost_round = params.num_boost_round};
  // The eval set keeps a pointer to held_set, which therefore has to outlive the train call.
  // Without a held-out set early stopping stays unset.
  if (held_set) {
    trainer.evals.push_back(training::EvalSet{&*held_set, "valid"});
    trainer.early_stopping_rounds = params.early_stopping->rounds;
  }
  trainer.round_hook = stop_round_hook(stop);
  trainer.stop = stop;
  auto trained = training::Trainer::train(std::move(trainer));
  if (!trained) return fail(std::move(trained.error()));
  // As in cross_fit, a model returned after a stop request is dropped, since it may lack rounds.
  if (stop.requested()) return fail(util::stopped_error());

  // Initialized by position; `mean` and `scale` have the same type, so swapping them would
  // compile.
  DiffusionModel out{std::move(trained->model), params.method, std::move(mean), std::move(scale),
                     std::move(residualizer), params.n_steps, n_features, n_outputs};
  if (auto s = out.check(); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace tarnvelde::diffusion
