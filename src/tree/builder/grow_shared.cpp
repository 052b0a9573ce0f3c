#include <cstddef>
#include <vector>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "tree/builder/grow.hpp"

namespace tarnvelde::tree::builder {

namespace {

// Frees a vector's storage now rather than when its owner goes.
template <class T, class A>
void release(std::vector<T, A>& v) noexcept {
  std::vector<T, A>().swap(v);
}

}  // namespace

bool is_expandable(const OpenNode& node, const SplitParams& params,
                   double min_split_loss) noexcept {
  const NodeSplit& s = node.split;
  // Written as positive comparisons so that a NaN anywhere fails the test.
  return s.gain > kMinSplitGain && s.gain >= min_split_loss &&
         s.right_hess >= params.min_child_weight && s.left_hess > 0.0 && s.right_hess > 0.0 &&
         s.left_hess >= params.min_child_weight;
}

void GrowthState::close_leaf(OpenNode node) {
  if (leaf_rows && !node.listed_by_sibling) {
    if (!node.borrowed.empty()) node.rows.assign(node.borrowed.begin(), node.borrowed.end());
    leaf_rows->push_back(
        LeafRows{std::move(node.rows), node.node_id, std::move(node.leaf_sides), node.sibling_leaf});
  } else {
    release(node.rows);
  }
  if (hist_pool) hist_pool->give(std::move(node.hist));
  // The rest of the histograms, the share of the quantized gradients, the rule's
  // category list and the interaction state go with `node`.
}

NodeTotals sum_gradients(std::span<const objective::GradientPair> gradients,
                         std::span<const std::uint32_t> rows) {
  NodeTotals t;
  const std::size_t n = gradients.size();
  for (const std::uint32_t r : rows) {
    error::check_index(r, n);
    t.grad += static_cast<double>(gradients[r].grad);
    t.hess += static_cast<double>(gradients[r].hess);
  }
  return t;
}

void leaf_weights(RegTree& tree, std::span<const NodeTotals> node_totals,
                  std::span<const WeightBounds> node_bounds, const SplitParams& params) {
  const std::size_t n = tree.nodes.size();
  TARNVELDE_ASSERT(node_totals.size() >= n, "the node totals do not cover the tree");
  TARNVELDE_ASSERT(node_bounds.size() >= n, "the node bounds do not cover the tree");
  for (std::size_t i = 0; i < n; ++i) {
    Node& node = tree.nodes[i];
    if (!node.is_leaf()) continue;
    const double g = node_totals[i].grad;
    const double h = node_totals[i].hess;
    double w = 0.0;
    if (!(h <= 0.0 || h < params.min_child_weight))
      w = -soft_threshold(g, params.reg_alpha) / (h + params.reg_lambda);
    const double mds = params.max_delta_step;
    if (mds > 0.0) {
      if (w < -mds) w = -mds;  // max(-mds, w); a NaN w stays NaN
      if (w > mds) w = mds;    // min(mds, w)
    }
    const double lower = node_bounds[i].lower;
    const double upper = node_bounds[i].upper;
    if (!(lower <= upper)) [[unlikely]]
      error::internal_failure(text::cat("min > max, or either was NaN. min = ",
                                        text::format_f64(lower),
                                        ", max = ", text::format_f64(upper)));
    if (w < lower) w = lower;
    if (w > upper) w = upper;
    node.leaf_value = static_cast<float>(w);
  }
}

}  // namespace tarnvelde::tree::builder
