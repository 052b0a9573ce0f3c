/*
 * Sorts the `key=value` lines of a tree into slots indexed by TreeKey, so a later lookup is one
 * array access. A slot holds a view into the line it was given, not a copy, so the text must
 * outlive the block.
 */
#include "model/lightgbm/block.hpp"

#include "model/lightgbm/values.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

// Entry i must name the TreeKey of value i, because both lookups below cast between index and key.
constexpr std::array<std::string_view, kTreeKeyCount> kTreeKeyNames = {
    "num_leaves",     "num_cat",        "split_feature",  "split_gain",    "threshold",   "decision_type",
    "left_child",     "right_child",    "leaf_value",     "leaf_weight",   "leaf_count",  "internal_value",
    "internal_weight", "internal_count", "shrinkage",     "cat_boundaries", "cat_threshold", "is_linear",
    "leaf_const",     "num_features",   "leaf_features",  "leaf_coeff",
};

}  // namespace

std::string_view tree_key_name(TreeKey key) noexcept { return kTreeKeyNames[static_cast<std::size_t>(key)]; }

std::optional<TreeKey> tree_key_of(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTreeKeyCount; ++i)
    if (kTreeKeyNames[i] == name) return static_cast<TreeKey>(i);
  return std::nullopt;
}

std::optional<std::string> TreeBlock::add_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return text::cat("malformed line `", quote_cut(line), "`");
  const std::string_view name = line.substr(0, eq);
  const auto key = tree_key_of(name);
  if (!key) return text::cat("unknown key `", quote_cut(name), "`");
  auto& slot = values_[static_cast<std::size_t>(*key)];
  if (slot) return text::cat("duplicate key `", name, "`");
  // An empty value, as in `leaf_weight=`, still fills the slot, so the key counts as present and a
  // second such line is refused.
  slot = line.substr(eq + 1);
  return std::nullopt;
}

}  // namespace tarnvelde::model::lightgbm
