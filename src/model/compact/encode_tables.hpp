#pragma once
// The compact encoder's working tables, built in one walk over the kept
// trees: the distinct leaf values in order of first appearance, and one
// entry per used feature (ascending feature index; an entry's position is
// its feature slot) with its sorted dictionary and its stored type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "model/compact/encode_values.hpp"
#include "model/compact/format.hpp"
#include "tree/node.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model::compact::detail {

struct FeatureEntry {
  std::uint32_t feature = 0;
  bool categorical = false;
  // Numeric: the distinct thresholds (by bit pattern) in total order.
  std::vector<float> thresholds;
  // Categorical: the distinct normalised sets, lexicographic (unsigned).
  std::vector<std::vector<std::uint32_t>> sets;
  NumericType type = NumericType::Float;
  std::uint32_t width_code = 0;
  std::uint32_t category_length_width = 0;  // Categorical only

  std::size_t size() const noexcept { return categorical ? sets.size() : thresholds.size(); }
};

class EncodeTables {
 public:
  // Walks the trees' node arrays in index order. Error::ModelFormat "compact
  // model: feature {} has both numeric and categorical splits".
  static Result<EncodeTables> collect(std::span<const tree::RegTree> trees);

  const std::vector<float>& leaf_values() const noexcept { return leaf_values_; }
  const std::vector<FeatureEntry>& features() const noexcept { return features_; }
  // D: the largest dictionary size, 0 without used features.
  std::size_t max_dictionary() const noexcept;
  // Sum of the dictionary sizes.
  std::size_t total_dictionary() const noexcept;
  bool any_default_left() const noexcept { return any_left_; }
  bool any_default_right() const noexcept { return any_right_; }

  // The table position of a leaf value (asserted present).
  std::uint32_t leaf_position(float value) const;
  // The feature slot of a split feature (asserted present).
  std::uint32_t feature_slot(std::uint32_t feature) const;
  // The dictionary index of a split on the entry at `slot`; `scratch` is
  // reused to normalise a categorical run of `categories`.
  std::uint32_t dictionary_index(std::uint32_t slot, const tree::Node& split,
                                 std::span<const std::uint32_t> categories,
                                 std::vector<std::uint32_t>& scratch) const;

 private:
  std::vector<float> leaf_values_;
  std::unordered_map<std::uint32_t, std::uint32_t> leaf_positions_;  // bit pattern -> position
  std::vector<FeatureEntry> features_;
  bool any_left_ = false;
  bool any_right_ = false;
};

// A split's category run sorted ascending with repeated values removed, into
// `out`. The run must lie inside `categories` (asserted).
void normalise_run(const tree::Node& split, std::span<const std::uint32_t> categories,
                   std::vector<std::uint32_t>& out);

}  // namespace tarnvelde::model::compact::detail
