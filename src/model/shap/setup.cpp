/*
 * Turns a request into the inputs shared by the contribution and interaction recursions, and
 * computes the contributions of linear models directly. The checks run in sequence and the first
 * failure is returned, so the margins are computed only for a request that passed them all.
 */
#include "model/shap/setup.hpp"

#include <string>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"

namespace tarnvelde::model::shap {

Result<ShapSetup> prepare_shap(const BoostedModel& model, const data::DMatrix& data,
                               const std::optional<IterationRange>& range, std::string_view op) {
  const std::size_t n = data.n_rows();
  const auto k = static_cast<std::size_t>(model.n_outputs);
  const auto f = static_cast<std::size_t>(model.n_features);
  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  auto rounds = model.resolve_iteration_range(range, "iterations");
  if (!rounds) return fail(std::move(rounds.error()));
  if (rounds->begin != 0) {
    return fail(Error::invalid_parameter(
        "iterations", std::string(op) + " supports only ranges starting at iteration 0; slice the model instead"));
  }
  const std::size_t tpr = static_cast<std::size_t>(model.trees_per_round());
  // A linear model has no trees to walk. Otherwise 40 rounds of 3 trees select the first 120.
  const std::size_t n_trees = model.linear ? 0 : static_cast<std::size_t>(rounds->end) * tpr;
  TARNVELDE_ASSERT(n_trees <= model.trees().size(), "iteration range outside the model");
  // Under shrinkage a tree's weight depends on how many rounds follow it, so a prefix of the full
  // model's trees would carry the wrong weights.
  if (model.shrinkage && n_trees != model.trees().size()) {
    return fail(Error::incompatible_model(
        "iterations", std::string(op) +
                          " of a model trained with model shrinkage covers the whole ensemble only; "
                          "`slice(..k, 1)` builds the model after `k` iterations"));
  }
  if (model.any_linear_leaves(0, n_trees)) {
    return fail(Error::incompatible_model(
        "linear_tree", "SHAP contributions and interactions are not defined for models with linear leaves"));
  }
  ShapSetup setup;
  setup.margins = data::initial_margins(model.base_score, data);
  // A view into the model's trees: the model must outlive the setup.
  setup.trees = std::span<const tree::RegTree>(model.trees()).first(n_trees);
  setup.n_rows = n;
  setup.n_outputs = k;
  setup.n_features = f;
  setup.n_columns = f + 1;
  return setup;
}

void linear_shap_row(const BoostedModel& model, const data::DMatrix& matrix, std::size_t row,
                     std::span<const float> margins, std::span<float> out) {
  TARNVELDE_ASSERT(model.linear.has_value(), "linear contributions of a tree model");
  const LinearModel& lin = *model.linear;
  const auto k = static_cast<std::size_t>(model.n_outputs);
  const auto nf = static_cast<std::size_t>(model.n_features);
  TARNVELDE_ASSERT(k > 0, "attempt to divide by zero");
  const std::size_t b = out.size() / k;
  TARNVELDE_ASSERT(b == nf + 1, "contribution block width");
  for (std::size_t f = 0; f < nf; ++f) {
    const std::optional<float> x = matrix.is_present(row, f);
    // A missing value writes nothing, which leaves the caller's zero as its contribution.
    if (!x) continue;
    for (std::size_t o = 0; o < k; ++o) {
      error::check_index(f * k + o, lin.weights.size());
      // Weights are grouped by feature and the output by model output. With k = 2 and b = 4,
      // feature 1 of output 1 reads weight 3 and writes cell 5.
      out[o * b + f] = lin.weights[f * k + o] * *x;
    }
  }
  for (std::size_t o = 0; o < k; ++o) {
    error::check_index(row * k + o, margins.size());
    error::check_index(o, lin.bias.size());
    // The last cell of each block: 3 and 7 for two blocks of width 4.
    out[(o + 1) * b - 1] = margins[row * k + o] + lin.bias[o];
  }
}

}  // namespace tarnvelde::model::shap
