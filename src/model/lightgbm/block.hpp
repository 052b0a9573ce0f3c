#pragma once
// One tree block of LightGBM model text as the document reader collects it:
// the value text of each of the 22 tree keys, looked up by key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvelde::model::lightgbm {

enum class TreeKey : std::uint8_t {
  NumLeaves,
  NumCat,
  SplitFeature,
  SplitGain,
  Threshold,
  DecisionType,
  LeftChild,
  RightChild,
  LeafValue,
  LeafWeight,
  LeafCount,
  InternalValue,
  InternalWeight,
  InternalCount,
  Shrinkage,
  CatBoundaries,
  CatThreshold,
  IsLinear,
  LeafConst,
  NumFeatures,
  LeafFeatures,
  LeafCoeff,
};

inline constexpr std::size_t kTreeKeyCount = 22;

// The key's text as the block writes it ("num_leaves", ...).
std::string_view tree_key_name(TreeKey key) noexcept;
// The key named exactly `name`, if any.
std::optional<TreeKey> tree_key_of(std::string_view name) noexcept;

class TreeBlock {
 public:
  // Adds one line of the block: "key=value" with a tree key not seen before.
  // The refusal names the line or key ("malformed line `{}`", "unknown key
  // `{}`", "duplicate key `{}`"), for the caller to prefix.
  std::optional<std::string> add_line(std::string_view line);

  // The value text of `key`, or nothing when the block lacks it.
  std::optional<std::string_view> find(TreeKey key) const noexcept {
    return values_[static_cast<std::size_t>(key)];
  }

 private:
  std::array<std::optional<std::string_view>, kTreeKeyCount> values_{};
};

}  // namespace tarnvelde::model::lightgbm
