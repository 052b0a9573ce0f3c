// The LightGBM text model path: BoostedModel::from_lightgbm, then one
// prediction over a row of zeros and a row of missing values when the model
// loads.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/rows.hpp"
#include "fuzz_target.hpp"
#include "model/model.hpp"

namespace tarnvelde::fuzz {

namespace {

// A negative child c names leaf -c-1 and a non-negative one names a split. In tree 0 the root goes
// left to split 1 and right, through -3, to leaf 2 with value 1.5. Tree 1 is a lone leaf whose
// split arrays are present but empty.
constexpr std::string_view kRegression =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2\n"
    "objective=regression\nfeature_names=a b c\nfeature_infos=[-1:1] [-1:1] [-1:1]\n\n"
    "Tree=0\nnum_leaves=3\nnum_cat=0\nsplit_feature=0 1\nsplit_gain=5 2\nthreshold=0.5 -1e-300\n"
    "decision_type=2 8\nleft_child=1 -1\nright_child=-3 -2\nleaf_value=0.25 -0.5 1.5\nleaf_weight=3 4 5\n"
    "leaf_count=3 4 5\ninternal_value=0 0.1\ninternal_weight=12 7\ninternal_count=12 7\nis_linear=0\n"
    "shrinkage=1\n\n\n"
    "Tree=1\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nsplit_gain=\nthreshold=\ndecision_type=\nleft_child=\n"
    "right_child=\nleaf_value=0.125\nleaf_weight=\nleaf_count=12\ninternal_value=\ninternal_weight=\n"
    "internal_count=\nis_linear=0\nshrinkage=0.1\n\n\nend of trees\n\n"
    "parameters:\n[boosting: gbdt]\n[objective: regression]\nend of parameters\n";

// The categorical split owns bitset words 0 up to 2 of cat_threshold, 32 categories to a word.
// Each 5 sets bits 0 and 2, so categories 0, 2, 32 and 34 go left.
constexpr std::string_view kCategorical =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=1\n"
    "objective=binary sigmoid:1\nfeature_names=x y\nfeature_infos=-1:1:2:33 [0:1]\ntree_sizes=249\n\n"
    "Tree=0\nnum_leaves=3\nnum_cat=1\nsplit_feature=0 1\nsplit_gain=1 1\nthreshold=0 1e300\n"
    "decision_type=1 6\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=1 2 3\nleaf_count=1 1 1\n"
    "internal_count=3 2\ncat_boundaries=0 2\ncat_threshold=5 5\nis_linear=0\nshrinkage=1\n\n\n"
    "end of trees\n";

// num_features cuts the flat leaf_features and leaf_coeff lists into one run per leaf. Leaf 0
// takes one entry, giving 0.5 + 0.25x, and leaf 1 the next two, giving -0.5 + x - y.
constexpr std::string_view kLinear =
    "tree\nversion=v4\nnum_class=1\nlabel_index=0\nmax_feature_idx=1\nobjective=huber\n"
    "feature_names=x y\nfeature_infos=[0:1] [0:1]\nmonotone_constraints=0 0\n\n"
    "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=1\nthreshold=-0.3\ndecision_type=4\nleft_child=-1\n"
    "right_child=-2\nleaf_value=1 2\nis_linear=1\nleaf_const=0.5 -0.5\nnum_features=1 2\n"
    "leaf_features=0 0 1\nleaf_coeff=0.25 1 -1\n\nend of trees\n\nparameters:\n[alpha: 0.5]\n"
    "end of parameters\n";

// Three trees make one iteration, one tree per class. The middle one is a lone leaf without split
// arrays, and the last has an infinite threshold and no decision_type line.
constexpr std::string_view kMulticlass =
    "tree\nversion=v4\nnum_class=3\nnum_tree_per_iteration=3\nlabel_index=0\nmax_feature_idx=0\n"
    "objective=multiclass num_class:3\nfeature_names=x\nfeature_infos=[0:1]\n\n"
    "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\ndecision_type=0\nleft_child=-1\n"
    "right_child=-2\nleaf_value=1 -1\n\n"
    "Tree=1\nnum_leaves=1\nnum_cat=0\nleaf_value=0.5\n\n"
    "Tree=2\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=-inf\nleft_child=-1\nright_child=-2\n"
    "leaf_value=3 4\n\nend of trees\n";

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::string_view t : {kRegression, kCategorical, kLinear, kMulticlass}) out.emplace_back(t.begin(), t.end());
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto model = model::BoostedModel::from_lightgbm(text);
  // A mutated header can claim a huge feature count, and the buffer below grows with it, so wider
  // models are loaded but not predicted.
  if (!model || model->n_features > 64) return;
  const auto n = static_cast<std::size_t>(model->n_features);
  std::vector<float> rows(2 * n, 0.0f);
  // The second half of the buffer is the second row: with n = 3, cells 0 to 2 stay zero and 3 to 5
  // become NaN.
  for (std::size_t j = n; j < 2 * n; ++j) rows[j] = std::numeric_limits<float>::quiet_NaN();
  auto margins = model->predict_margins(data::RowSource::of(data::DenseBlock{rows, n}), std::nullopt);
  (void)margins;
}

}  // namespace tarnvelde::fuzz
