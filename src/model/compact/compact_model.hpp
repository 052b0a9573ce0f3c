#pragma once
// CompactModel: a tree ensemble held in the bit-packed compact layout
// (model/compact/format.hpp). Decoding checks the bytes once and unpacks only
// the small tables; the trees stay in the padded copy of the input. The
// first prediction unpacks them, once, into the Booster's fixed-width node
// layout (model/compact/expand.hpp) and every prediction runs the Booster's
// block kernels over it; a model the unpacking refuses is walked in its
// packed bits node by node. A decoded model is immutable and may be shared
// by any number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/compact/format.hpp"
#include "model/once_cell.hpp"
#include "model/shrinkage.hpp"
#include "objective/factory.hpp"
#include "tree/compact/layout.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {
class DMatrix;
class RowSource;
}  // namespace tarnvelde::data

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::model::compact {

// Error::ModelFormat "compact model: {text}".
Error compact_model_error(std::string_view text);

// What the metadata block says about the model.
struct CompactMetadata {
  objective::ObjectiveSpec objective = objective::ObjectiveSpec::stored({});
  objective::StoredObjectiveParams params;  // defaults of the name, stored sections over them
  std::uint64_t num_class = 0;
  std::uint64_t n_targets = 1;
  std::uint64_t num_parallel_tree = 1;
  std::optional<Shrinkage> shrinkage;
};

// The decoded dictionary of one used feature: thresholds for a numeric
// feature, category sets (values ascending) for a categorical one.
struct FeatureDictionary {
  std::uint64_t feature = 0;  // column index
  NumericType type = NumericType::Unsigned;
  std::vector<float> thresholds;
  std::vector<std::vector<std::uint32_t>> category_sets;

  bool categorical() const noexcept { return type == NumericType::Categorical; }
  std::size_t size() const noexcept { return categorical() ? category_sets.size() : thresholds.size(); }
  std::span<const std::uint32_t> category_set(std::size_t k) const noexcept { return category_sets[k]; }
};

// Where one tree lies in the buffer and the sizes its nodes are read with.
struct CompactTreeEntry {
  TreeLayout layout = TreeLayout::Heap;
  bool complete = false;          // heap trees
  std::uint32_t node_count = 0;   // preorder trees
  std::uint32_t depth = 0;        // heap trees
  std::uint64_t position = 0;     // bit position of the node area in the buffer
  // Derived when indexing: preorder node size N, or heap internal slot size.
  std::uint32_t node_bits = 0;
  std::uint32_t child_bits = 0;   // preorder right-offset width C (0 for heap trees)
  std::uint64_t leaf_area = 0;    // heap: bit position of leaf slot 2^depth - 1
  std::uint32_t first_leaf_slot = 0;  // heap: 2^depth - 1
};

// One node decoded in place.
struct DecodedNode {
  bool leaf = false;
  std::uint32_t leaf_index = 0;
  std::uint32_t feature_slot = 0;
  std::uint32_t dictionary_index = 0;
  bool default_left = false;
  std::uint32_t right_offset = 0;  // preorder splits; 0 in heap trees
};

// A prediction result: n_rows x width values, row-major.
struct CompactPredictions {
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t width = 0;
};

class CompactModel {
 public:
  // Decodes and checks compact model bytes; Error::ModelFormat naming the
  // first violated rule. Nothing is kept on failure.
  static Result<CompactModel> decode(std::span<const std::uint8_t> bytes);

  // The compact bytes of a model's default-prediction trees (defined with the
  // encoder), and the decoded model of those bytes.
  static Result<std::vector<std::uint8_t>> encode(const BoostedModel& model);
  static Result<CompactModel> from_model(const BoostedModel& model);

  // Raw margins (n_rows x n_outputs) and predictions (n_rows x width) of a
  // matrix. Error::DimensionMismatch "prediction feature count" or
  // "prediction base_margin length". Rows run in parallel on the current pool;
  // stopped_error() once `stop` is set (polled before each chunk of rows).
  Result<CompactPredictions> predict_margins(const data::DMatrix& matrix, const util::StopSignal& stop = {}) const;
  Result<CompactPredictions> predict(const data::DMatrix& matrix, const util::StopSignal& stop = {}) const;

  // The serialized model: exactly the bytes that were decoded.
  std::span<const std::uint8_t> bytes() const noexcept {
    return std::span<const std::uint8_t>(buffer_).first(buffer_.size() - kPadding);
  }
  std::vector<std::uint8_t> save() const { return {bytes().begin(), bytes().end()}; }

  // Getters.
  const CompactMetadata& metadata() const noexcept { return metadata_; }
  const objective::ObjectiveSpec& objective() const noexcept { return metadata_.objective; }
  std::string_view objective_name() const { return metadata_.objective.stored_name(); }
  std::size_t num_trees() const noexcept { return trees_.size(); }
  std::size_t num_features() const noexcept { return n_features_; }
  std::size_t num_outputs() const noexcept { return base_scores_.size(); }
  std::size_t size_bytes() const noexcept { return buffer_.size() - kPadding; }
  // Column indexes of the features some split tests, ascending.
  std::vector<std::uint64_t> used_features() const;
  // Thresholds plus category sets over all dictionaries.
  std::size_t num_thresholds() const noexcept;
  std::size_t num_leaf_values() const noexcept { return leaf_values_.size(); }

  std::span<const float> base_scores() const noexcept { return base_scores_; }
  const std::optional<std::vector<float>>& tree_weights() const noexcept { return tree_weights_; }
  std::span<const FeatureDictionary> dictionaries() const noexcept { return dictionaries_; }
  std::span<const float> leaf_values() const noexcept { return leaf_values_; }
  std::span<const CompactTreeEntry> trees() const noexcept { return trees_; }
  const CompactWidths& widths() const noexcept { return widths_; }
  DefaultDirectionMode mode() const noexcept { return mode_; }
  std::size_t trees_per_iteration() const noexcept {
    return num_outputs() * static_cast<std::size_t>(metadata_.num_parallel_tree);
  }

  // Decodes node `index` of a tree in place; `is_leaf_slot` tells a heap
  // tree's leaf slots (index >= 2^depth - 1). No checks: decode has checked
  // every reachable node.
  DecodedNode node(const CompactTreeEntry& tree, std::uint64_t index, bool is_leaf_slot) const noexcept;

  // The reference checks of every reachable node of tree `t`: "tree {}:
  // feature/threshold/leaf reference out of range", "tree {}: child outside
  // the tree".
  Status validate_tree(std::size_t t) const;

  // The unpacked forest prediction runs over, built on first use (std::
  // bad_alloc when memory runs out); null when the unpacking refuses the
  // model and prediction walks the packed bits.
  const tree::compact::CompactForest* unpacked_forest() const;

  // Adds the trees to the margins of rows [first, first + count) of `rows`
  // (margins holds those rows' n_outputs values each), each row through
  // every tree in tree order, walking the packed bits.
  void predict_block(std::size_t first, std::size_t count, std::span<float> margins,
                     const data::RowSource& rows) const;

  // Per feature slot, what the walk reads: the column, whether it is
  // categorical, and where its dictionary starts in `split_values_`
  // (thresholds) or in the dictionary's set offsets.
  struct Slot {
    std::uint32_t column = 0;
    bool categorical = false;
    std::uint32_t dictionary = 0;  // index into dictionaries_
    std::uint64_t first_value = 0;  // numeric: offset of threshold 0 in split_values_
  };
  // A numeric split's column and threshold, by its payload's low bits
  // (feature slot, then dictionary index).
  struct SplitEntry {
    std::uint32_t column = 0;
    float threshold = 0.0f;
  };
 private:
  CompactModel() = default;
  void build_split_table();

  std::vector<std::uint8_t> buffer_;  // input + kPadding zero bytes
  std::uint32_t n_features_ = 0;
  std::vector<float> base_scores_;
  std::optional<std::vector<float>> tree_weights_;
  std::vector<FeatureDictionary> dictionaries_;
  std::vector<float> leaf_values_;
  std::vector<CompactTreeEntry> trees_;
  CompactMetadata metadata_;
  CompactWidths widths_;
  DefaultDirectionMode mode_ = DefaultDirectionMode::AllLeft;

  std::vector<Slot> slots_;
  std::vector<float> split_values_;  // every numeric dictionary's thresholds, in slot order
  // Filled when every used feature is numeric and the key space of slot and
  // index bits is at most a few times the dictionaries' size; else empty.
  std::vector<SplitEntry> split_table_;
  OnceCell<std::optional<tree::compact::CompactForest>> unpacked_;
};

}  // namespace tarnvelde::model::compact
