// The EBM record's grids, term means and shape functions.

#include <optional>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/record.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::ebm {

// A t out of range throws InternalError rather than returning an error. The pointers in own need
// to live only through from_trees, since the grid's fields keep none of them.
Result<TermGrid> EbmInfo::term_grid(std::span<const tree::RegTree> trees, std::size_t t) const {
  error::check_index(t, terms.size());
  const std::vector<const tree::RegTree*> own = trees_of_term(tree_terms, trees, static_cast<std::uint32_t>(t));
  return TermGrid::from_trees(own, terms[t]);
}

// Builds each term's grid once and then looks up a cell per row instead of walking every tree for
// every row. Task t writes only means[t] and errors[t], so the tasks need no lock.
Result<std::vector<double>> EbmInfo::compute_term_means(std::span<const tree::RegTree> trees,
                                                        const data::DMatrix& data) const {
  const std::size_t n_terms = terms.size();
  std::vector<double> means(n_terms, 0.0);
  // Each term's mean is its own task; its sum stays in row order.
  std::vector<std::optional<Error>> errors(n_terms);
  const std::size_t n = data.n_rows();
  auto one = [&](std::size_t t) {
    const std::vector<const tree::RegTree*> own = trees_of_term(tree_terms, trees, static_cast<std::uint32_t>(t));
    auto grid = TermGrid::from_trees(own, terms[t]);
    if (!grid) {
      errors[t].emplace(std::move(grid.error()));
      return;
    }
    const std::vector<double> values = grid->cell_values(own);
    // -0.0 is the neutral start of a sum: adding only negative zeros stays -0.0, while a start of
    // +0.0 would turn the result into +0.0.
    double s = -0.0;
    for (std::size_t r = 0; r < n; ++r) s += values[grid->cell_of_row(data, r)];
    // Without rows this is -0.0 / 0, a NaN that validate would refuse as a term mean.
    means[t] = s / static_cast<double>(n);
  };
  if (n_terms >= 2 && pool::current_num_threads() >= 2)
    pool::for_each_index(0, n_terms, one);
  else
    for (std::size_t t = 0; t < n_terms; ++t) one(t);
  // The first failing term's error, as a term-by-term walk would stop at.
  for (std::optional<Error>& e : errors)
    if (e) return fail(std::move(*e));
  return means;
}

Result<TermShape> EbmInfo::term_shape(const model::BoostedModel& model, std::size_t t) const {
  error::check_index(t, terms.size());
  // terms and term_means are separate vectors whose lengths agree only once validate has passed,
  // so t is checked against both.
  error::check_index(t, term_means.size());
  const std::vector<const tree::RegTree*> own =
      trees_of_term(tree_terms, model.trees(), static_cast<std::uint32_t>(t));
  auto grid = TermGrid::from_trees(own, terms[t]);
  if (!grid) return fail(std::move(grid.error()));
  TermShape shape;
  shape.values = grid->cell_values(own);
  // What is taken off here, shape_functions_of puts into the intercept, so intercept plus shapes
  // keeps the uncentred total up to rounding. Change both together.
  for (double& v : shape.values) v -= term_means[t];
  shape.features = terms[t];
  // Moves the axes out, so the grid must not be used after this.
  shape.axes = std::move(grid->axes);
  return shape;
}

Result<ShapeFunctions> shape_functions_of(const model::BoostedModel& model) {
  if (!model.ebm) return fail(Error::incompatible_model("model", "not an EBM: train it with `booster = ebm`"));
  const EbmInfo& info = *model.ebm;
  TARNVELDE_ASSERT(!model.base_score.empty(), "a model without base scores");
  ShapeFunctions out;
  out.shapes.reserve(info.terms.size());
  for (std::size_t t = 0; t < info.terms.size(); ++t) {
    auto shape = info.term_shape(model, t);
    if (!shape) return fail(std::move(shape.error()));
    out.shapes.push_back(std::move(*shape));
  }
  // With no terms the sum stays -0.0, and adding it leaves the base score unchanged, even a base
  // score of -0.0.
  double sum = -0.0;
  for (const double m : info.term_means) sum += m;
  out.intercept = static_cast<double>(model.base_score[0]) + sum;
  return out;
}

}  // namespace tarnvelde::ebm
