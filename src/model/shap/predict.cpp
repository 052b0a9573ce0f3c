/*
 * Runs a SHAP request from its checks to the shaped result. The setup fixes the trees, margins and
 * dimensions, the tree tables are built from that setup, and both are lent to the row recursions
 * through a context. The public entry points differ only in the flag that adds a second feature
 * axis.
 */
#include "model/shap/predict.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "data/alloc.hpp"
#include "model/shap/context.hpp"

namespace tarnvelde::model::shap {

namespace {

Result<ShapPrediction> predict_shap(const BoostedModel& model, const data::DMatrix& data,
                                    const std::optional<IterationRange>& range, bool interactions,
                                    const util::StopSignal& stop) {
  auto setup = prepare_shap(model, data, range, interactions ? "interaction prediction" : "contribution prediction");
  if (!setup) return fail(std::move(setup.error()));
  auto tables = prepare_tree_shap(model, setup->trees, setup->n_outputs);
  if (!tables) return fail(std::move(tables.error()));
  using data::detail::alloc_product;
  const std::size_t w = setup->n_columns;
  std::size_t per_row = alloc_product(setup->n_outputs, w);
  if (interactions) per_row = alloc_product(per_row, w);
  const std::size_t total = alloc_product(setup->n_rows, per_row);
  // The element count may fit while the byte count does not, so the bytes are checked as well.
  if (alloc_product(total, sizeof(float)) > PTRDIFF_MAX) throw std::bad_alloc();
  ShapPrediction out;
  out.values = data::detail::alloc_vector<float>(total, 0.0f);
  // The context points at locals of this function and must not outlive the call.
  const ShapContext ctx{&model, &data, &*setup, &*tables, &quadrature_table(), stop};
  if (interactions) {
    shap_interactions(ctx, out.values);
  } else {
    shap_contributions(ctx, out.values);
  }
  // Checked after the recursion, since a stop during it leaves rows unfilled.
  if (stop.requested()) return fail(util::stopped_error());
  out.shape.push_back(setup->n_rows);
  // With 10 rows, one output and w = 4, interactions have shape (10, 4, 4); with three outputs,
  // (10, 3, 4, 4).
  if (setup->n_outputs > 1) out.shape.push_back(setup->n_outputs);
  out.shape.push_back(w);
  if (interactions) out.shape.push_back(w);
  return out;
}

}  // namespace

Result<ShapPrediction> predict_contributions(const BoostedModel& model, const data::DMatrix& data,
                                             const std::optional<IterationRange>& range,
                                             const util::StopSignal& stop) {
  return predict_shap(model, data, range, false, stop);
}

Result<ShapPrediction> predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                            const std::optional<IterationRange>& range,
                                            const util::StopSignal& stop) {
  return predict_shap(model, data, range, true, stop);
}

}  // namespace tarnvelde::model::shap
