#pragma once
// The native model format: a BoostedModel as named sections of the section
// container (magic "TVM\0", version 3).
//
// The writer emits the catalogue below in this order; tree data is stored
// as one column per field over all trees (tree 0's entries first, each tree
// in its own node order) with per-tree counts that cut the columns back
// into trees. The Boulevard and EBM sections and "model.writer" are
// optional (tag 0), every other section is required (tag 1).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ebm/record.hpp"
#include "error/error.hpp"
#include "model/boulevard.hpp"
#include "model/model.hpp"
#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "text/cat.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::native {

// Every name the native reader knows, in the writer's order.
inline constexpr std::array<std::string_view, 58> kNativeSectionNames{
    "model.objective",
    "model.writer",
    "model.base_score",
    "model.num_class",
    "model.n_outputs",
    "model.n_targets",
    "model.n_features",
    "model.best_iteration",
    "model.tree_weights",
    "model.num_parallel_tree",
    "gblinear.weights",
    "gblinear.bias",
    "shrinkage.factors",
    "shrinkage.base_score",
    "objective.scale_pos_weight",
    "objective.max_delta_step",
    "objective.tweedie_variance_power",
    "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample",
    "objective.quantile_alpha",
    "objective.expectile_alpha",
    "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale",
    "objective.dist_gradient",
    "objective.dist_split_direction",
    "objective.distribution",
    "boulevard.dropout",
    "boulevard.learning_rate",
    "boulevard.subsample",
    "boulevard.reg_lambda",
    "boulevard.truncation",
    "boulevard.seed",
    "boulevard.intercept_from_labels",
    "ebm.term_sizes",
    "ebm.term_features",
    "ebm.tree_terms",
    "ebm.term_means",
    "ebm.boulevard",
    "tree.node_count",
    "node.split_feature",
    "node.split_cond",
    "node.left",
    "node.right",
    "node.leaf_value",
    "node.sum_hess",
    "node.split_gain",
    "node.cat_begin",
    "node.cat_end",
    "node.flags",
    "tree.category_count",
    "tree.categories",
    "tree.size_leaf_vector",
    "tree.leaf_vectors",
    "tree.has_linear",
    "leaf_linear.offsets",
    "leaf_linear.intercepts",
    "leaf_linear.features",
    "leaf_linear.coeffs",
};

// The text of "model.writer".
inline constexpr std::string_view kNativeWriter = "tarnvelde 0.2.4";

// ---- writing (sections_write.cpp) ----

// "model is too large for the native format" unless the tree count, the
// total node count and the total category count are each below 2^32.
Status check_native_size(std::uint64_t trees, std::uint64_t nodes, std::uint64_t categories);

// The model's sections in catalogue order; the model is only read.
Result<SectionList> to_sections(const BoostedModel& model);

// ---- reading (sections_read.cpp) ----

// Whether `name` is one of the 58 native names (byte for byte).
bool is_native_section_name(std::string_view name) noexcept;

// The ten node columns of all trees, borrowed, each N entries.
struct NodeColumns {
  Bytes split_feature, split_cond, left, right, leaf_value, sum_hess, split_gain, cat_begin, cat_end, flags;
};

// Nodes [first, end) of the columns as one tree's node list; flags bit 0 is
// default_left, bit 1 is_categorical.
std::vector<tree::Node> assemble_native_nodes(const NodeColumns& columns, std::size_t first, std::size_t end);

// One concatenated array section while it is cut into per-tree slices.
template <class T>
class SectionColumn {
 public:
  SectionColumn(std::string_view name, Bytes payload) : name_(name), payload_(payload) {}

  std::string_view name() const noexcept { return name_; }
  std::uint64_t size() const noexcept { return payload_.size() / sizeof(T); }
  std::uint64_t taken() const noexcept { return taken_; }
  bool used_up() const noexcept { return taken_ == size(); }

  // The next k values; "section `{}` has the wrong length" when fewer than
  // k remain (or taken + k overflows). Nothing is allocated before the
  // check.
  Result<std::vector<T>> take(std::uint64_t k) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(taken_, k, &end) || end > size()) return fail(wrong_length(name_));
    std::vector<T> out =
        decode_values<T>(payload_.subspan(static_cast<std::size_t>(taken_ * sizeof(T)), static_cast<std::size_t>(k * sizeof(T))));
    taken_ = end;
    return out;
  }

 private:
  std::string_view name_;
  Bytes payload_;
  std::uint64_t taken_ = 0;
};

// The sum of per-tree counts in u64; "section lengths overflow" when it
// does not fit.
template <class T>
Result<std::uint64_t> checked_total(std::span<const T> counts) {
  std::uint64_t total = 0;
  for (const T c : counts) {
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(c), &total)) {
      return fail(Error::model_format("section lengths overflow"));
    }
  }
  return total;
}

Result<std::vector<tree::RegTree>> read_native_trees(const SectionMap& map);
Result<std::optional<BoulevardInfo>> read_native_boulevard(const SectionMap& map);
Result<std::optional<ebm::EbmInfo>> read_native_ebm(const SectionMap& map);

// The refusal of a 0.1.x model ("DXW\0").
inline constexpr std::string_view kOldNativeRefusal =
    "a native model from tarnvelde 0.1.x, which 0.2.0 and later cannot read (export it with 0.1.1's "
    "`save_xgboost_json` and load that)";

}  // namespace tarnvelde::model::native
