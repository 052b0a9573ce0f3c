// Cyclic coordinate descent for the linear booster.
//
// Every round computes the gradients once, then visits, output by output,
// the bias and every feature weight in column order. Each coordinate step
// corrects the gradients and margins in place, so the next step sees the
// effect of all earlier ones. Sums are f64 in row order and the steps run
// serially, so the result never depends on the worker count.

#include "training/gblinear.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"
#include "objective/gradient.hpp"

namespace tarnvelde::training {

namespace {

// Steps whose hessian sum falls below this are skipped.
constexpr double kMinHessian = 1e-5;

// One present, non-zero value of a feature column.
struct ColumnEntry {
  std::uint32_t row;
  float value;
};

// The present, non-zero values of every feature, rows ascending within a
// column. One pass over the matrix's entries: rows outer, entries inner, so
// each column receives its rows in order whatever order a CSR row stores its
// columns in. Zeros are dropped since they change neither sums nor updates.
std::vector<std::vector<ColumnEntry>> gather_columns(const data::DMatrix& m) {
  const std::size_t n_rows = m.n_rows();
  const std::size_t n_cols = m.n_cols();
  TARNVELDE_ASSERT(n_rows <= std::numeric_limits<std::uint32_t>::max(),
                   "row counts must fit in 32 bits");
  std::vector<std::vector<ColumnEntry>> columns(n_cols);
  const data::MissingRule missing = m.missing_rule();
  if (const data::CsrStorage* csr = m.csr()) {
    const std::span<const std::uint64_t> indptr = csr->indptr();
    const std::span<const std::uint32_t> indices = csr->indices();
    const std::span<const float> values = csr->values();
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::uint64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
        const float v = values[p];
        if (v == 0.0f || missing.is_missing(v)) continue;
        const std::size_t c = indices[p];
        error::check_index(c, n_cols);
        columns[c].push_back(ColumnEntry{static_cast<std::uint32_t>(r), v});
      }
    }
  } else {
    const std::span<const float> values = m.dense_values();
    TARNVELDE_ASSERT(values.size() == n_rows * n_cols, "dense values do not match the shape");
    for (std::size_t r = 0; r < n_rows; ++r) {
      const float* row = values.data() + r * n_cols;
      for (std::size_t c = 0; c < n_cols; ++c) {
        const float v = row[c];
        if (v == 0.0f || missing.is_missing(v)) continue;
        columns[c].push_back(ColumnEntry{static_cast<std::uint32_t>(r), v});
      }
    }
  }
  return columns;
}

// The bias step of output j: a Newton step on the summed gradients.
void bias_step(std::span<objective::GradientPair> pairs, std::span<float> margins, std::size_t n_rows,
               std::size_t n_outputs, std::size_t j, double eta, float& bias) {
  double g_sum = 0.0;
  double h_sum = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const objective::GradientPair& p = pairs[i * n_outputs + j];
    g_sum += static_cast<double>(p.grad);
    h_sum += static_cast<double>(p.hess);
  }
  double delta = 0.0;
  if (!(h_sum < kMinHessian)) {
    delta = -g_sum / h_sum;
    if (std::isnan(delta)) delta = 0.0;
  }
  const double step = delta * eta;
  if (step == 0.0) return;  // a NaN step is not 0 and is applied
  const float d = static_cast<float>(step);
  bias = bias + d;
  for (std::size_t i = 0; i < n_rows; ++i) {
    objective::GradientPair& p = pairs[i * n_outputs + j];
    const float hd = p.hess * d;
    p.grad = p.grad + hd;
    margins[i * n_outputs + j] = margins[i * n_outputs + j] + d;
  }
}

// The step of feature k for output j: an elastic-net coordinate update with
// the L1 soft threshold, never crossing zero in one step.
void feature_step(std::span<objective::GradientPair> pairs, std::span<float> margins,
                  std::span<const ColumnEntry> column, std::size_t n_outputs, std::size_t j, double eta,
                  double lambda, double alpha, float& weight) {
  double sg = 0.0;
  double sh = 0.0;
  for (const ColumnEntry& e : column) {
    const objective::GradientPair& p = pairs[static_cast<std::size_t>(e.row) * n_outputs + j];
    const double x = static_cast<double>(e.value);
    sg += static_cast<double>(p.grad) * x;
    const double hx = static_cast<double>(p.hess) * x;
    sh += hx * x;
  }
  if (sh < kMinHessian) return;
  const double w = static_cast<double>(weight);
  const double sg_l2 = sg + lambda * w;
  const double sh_l2 = sh + lambda;
  double delta;
  // fmax/fmin take the other operand when one is NaN.
  if (w - sg_l2 / sh_l2 >= 0.0) {
    delta = std::fmax(-(alpha + sg_l2) / sh_l2, -w);
  } else {
    delta = std::fmin(-(sg_l2 - alpha) / sh_l2, -w);
  }
  const double step = delta * eta;
  if (step == 0.0) return;
  const float d = static_cast<float>(step);
  weight = weight + d;
  for (const ColumnEntry& e : column) {
    const std::size_t at = static_cast<std::size_t>(e.row) * n_outputs + j;
    objective::GradientPair& p = pairs[at];
    const float hx = p.hess * e.value;
    const float hxd = hx * d;
    p.grad = p.grad + hxd;
    const float xd = e.value * d;
    margins[at] = margins[at] + xd;
  }
}

}  // namespace

Result<TrainResult> train_gblinear(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                   std::span<const EvalSet> evals,
                                   std::optional<std::uint64_t> early_stopping_rounds,
                                   std::uint64_t num_boost_round, RoundHook round_hook,
                                   const objective::Objective& objective, model::BoostedModel model) {
  if (!evals.empty() || early_stopping_rounds.has_value())
    return fail(Error::invalid_parameter("booster", "gblinear does not yet support evaluation sets or early stopping"));

  const std::size_t n_rows = dtrain.n_rows();
  const std::size_t n_features = dtrain.n_cols();
  const std::size_t n_outputs = static_cast<std::size_t>(model.n_outputs);
  TARNVELDE_ASSERT(n_outputs > 0, "a model has at least one output");
  TARNVELDE_ASSERT(objective.n_outputs() == n_outputs, "the objective's outputs do not match the model's");

  // Starting margins: base margins or intercepts, plus the current linear part.
  std::vector<float> margins = model.accumulate_margins(data::RowSource::of(dtrain), 0, 0);
  TARNVELDE_ASSERT(margins.size() == n_rows * n_outputs, "starting margins do not match the rows");

  const std::vector<std::vector<ColumnEntry>> columns = gather_columns(dtrain);

  std::vector<float> weights;
  std::vector<float> bias;
  if (model.linear) {
    weights = model.linear->weights;
    bias = model.linear->bias;
    TARNVELDE_ASSERT(weights.size() == n_features * n_outputs && bias.size() == n_outputs,
                     "the linear model does not match the training data");
  } else {
    weights.assign(n_features * n_outputs, 0.0f);
    bias.assign(n_outputs, 0.0f);
  }

  std::vector<objective::GradientPair> pairs(n_rows * n_outputs, objective::GradientPair{0.0f, 0.0f});
  const data::InfoView info = dtrain.info_view();
  const double eta = params.eta;
  const double lambda = params.lambda;
  const double alpha = params.alpha;

  for (std::uint64_t r = 0; r < num_boost_round; ++r) {
    objective.gradient_at_round(margins, info, pairs, r);
    if (objective.split_gradient(r, pairs).has_value())
      return fail(Error::invalid_parameter(
          "objective", "reduced split gradients require `multi_strategy=multi_output_tree` with more than one output"));

    for (std::size_t j = 0; j < n_outputs; ++j) {
      bias_step(pairs, margins, n_rows, n_outputs, j, eta, bias[j]);
      for (std::size_t k = 0; k < n_features; ++k)
        feature_step(pairs, margins, columns[k], n_outputs, j, eta, lambda, alpha, weights[k * n_outputs + j]);
    }

    if (round_hook && round_hook(std::span<const double>{}, r, nullptr)) break;
  }

  model.linear = model::LinearModel{std::move(weights), std::move(bias)};
  // No evaluation sets, no metrics, no early stopping: an empty history and
  // no best_score; the hook is released with the state.
  return finish_training(EvalState(std::move(round_hook)), std::move(model));
}

}  // namespace tarnvelde::training
