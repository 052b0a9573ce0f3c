/*
 * Converts the collected text of one LightGBM tree into a RegTree, checking values before it uses
 * them. Splits take the first node slots and leaves follow, so child references, statistics and
 * linear terms are all shifted to that one numbering. LightGBM sends a value left when it is at
 * most the threshold, while the target tests `value < split_cond`, so thresholds are moved to a
 * neighbouring f32 and the missing value rules folded into the condition and default direction.
 * Category bit sets become lists of codes shared by the tree's nodes. A refusal is returned as
 * text without the tree number, which the caller adds.
 */
#include "model/lightgbm/tree_block.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "model/lightgbm/arrays.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

// Node numbers are stored as i32, so they must stay below 2^31.
constexpr std::uint64_t kNodeLimit = std::uint64_t{1} << 31;
// 2^26 words of 32 bits cover the codes 0 to 2^31 - 1.
constexpr std::uint64_t kMaxSetWords = std::uint64_t{1} << 26;
constexpr std::uint32_t kZeroBits = 0x0554AD2Eu;      // the f32 nearest 1e-35
constexpr std::uint32_t kZeroAboveBits = 0x0554AD2Fu;  // the next f32 above it
constexpr std::uint32_t kNegZeroBits = 0x8554AD2Eu;    // its negation
constexpr float kLowest = -std::numeric_limits<float>::max();

float from_bits(std::uint32_t bits) noexcept { return std::bit_cast<float>(bits); }

std::string missing_key(TreeKey key) { return text::cat("missing `", tree_key_name(key), "`"); }

std::string invalid_value(TreeKey key, std::string_view value) {
  return text::cat("invalid `", tree_key_name(key), "` value `", quote_cut(value), "`");
}

// A single unsigned value of at most `max`: nothing when the key is absent.
Checked<std::optional<std::uint64_t>> single_unsigned(const TreeBlock& block, TreeKey key, std::uint64_t max) {
  const auto value = block.find(key);
  if (!value) return std::optional<std::uint64_t>();
  // The value is trimmed for reading, but the refusal shows it as it was written.
  const auto v = parse_unsigned(trim_value(*value), max);
  if (!v) return refuse(invalid_value(key, *value));
  return std::optional<std::uint64_t>(*v);
}

// Arrays that are checked but not used: in a one-leaf tree LightGBM writes
// some of them with no entries ("leaf_weight="), which counts as absent.
template <class Read>
auto checked_only(const TreeBlock& block, TreeKey key, std::uint64_t expected, std::uint64_t n_leaves, Read read)
    -> decltype(read(block, key, expected)) {
  // With more than one leaf an empty value is not excused and goes on to the reader, which checks
  // the count.
  if (n_leaves == 1 && has_empty_value(block, key)) return {};
  return read(block, key, expected);
}

// Flattens the two layers of an array read: a refusal is passed on, and an absent key becomes one
// naming the key.
template <class T>
Checked<std::vector<T>> required(Checked<std::optional<std::vector<T>>> read, TreeKey key) {
  if (!read) return refuse(std::move(read.error()));
  if (!*read) return refuse(missing_key(key));
  return std::move(**read);
}

}  // namespace

// Maps a LightGBM child reference to a node number: zero and up is a split, negative is the
// complement of a leaf number. With 3 splits and 4 leaves, 2 stays node 2, -1 is leaf 0 and so
// node 3, -4 is leaf 3 and so node 6, and -5 is refused.
Checked<std::int32_t> lightgbm_child_node(std::int64_t ref, std::uint64_t n_splits, std::uint64_t n_leaves) {
  if (ref >= 0) {
    const auto r = static_cast<std::uint64_t>(ref);
    if (r < n_splits && r < kNodeLimit) return static_cast<std::int32_t>(r);
  } else {
    // The complement works for every negative i64, whereas negating the smallest one would
    // overflow.
    const auto leaf = static_cast<std::uint64_t>(~ref);
    if (leaf < n_leaves && n_splits + leaf < kNodeLimit) return static_cast<std::int32_t>(n_splits + leaf);
  }
  return refuse(text::cat("child reference ", ref, " is out of range"));
}

// Finds the condition, the default direction and whether to swap the children, so that f32 values
// take the same side as under the f64 threshold.
Checked<LightgbmSplitCondition> lightgbm_threshold(double threshold, MissingType missing, bool default_left) {
  // NaN compares false with everything, so no condition could stand for it.
  if (std::isnan(threshold)) return refuse("threshold is NaN");
  // The smallest f32 above the threshold: v <= t exactly when v < c.
  float c = static_cast<float>(threshold);
  // Rounding to f32 may land above or below the threshold. For 0.1 the nearest f32 is slightly
  // larger and is kept; for 0.5 it is equal, so the next f32 up is taken, otherwise 0.5 itself
  // would go right.
  if (!(static_cast<double>(c) > threshold || c == std::numeric_limits<float>::infinity())) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(c);
    if (c == 0.0f) {
      bits = 1;  // the smallest positive subnormal, from +0 and -0 alike
    } else if (c > 0.0f) {
      // For positive floats the next bit pattern is the next larger value; the largest finite f32
      // steps to infinity, which is handled at the end.
      bits += 1;
    } else {
      bits -= 1;  // toward zero; -inf becomes the lowest finite f32
    }
    c = from_bits(bits);
  }

  bool left = false;
  switch (missing) {
    case MissingType::None:
      // A missing value reads as 0 and goes where 0 goes.
      left = c > 0.0f;
      break;
    case MissingType::NaN:
      // Missing values have their own direction here, and ordinary zeros follow the condition.
      left = default_left;
      break;
    case MissingType::Zero: {
      // Missing values and the zero band [-Z, Z] go the default way.
      const float z = from_bits(kZeroBits);
      const float z_above = from_bits(kZeroAboveBits);
      const float neg_z = from_bits(kNegZeroBits);
      // A single cut can't do this when values outside the band separate it from its side. With
      // the default left and a condition of -1, the band goes left but -0.5, below it, goes right.
      // A condition inside the band is fine, as it can be moved to an edge.
      if (default_left ? c < -z : c > z_above) {
        return refuse(text::cat("zero_as_missing split at ", text::format_f64(threshold), " sends zeros ",
                                default_left ? "left" : "right",
                                " while values on both sides of zero go the other way, which a threshold cannot "
                                "express"));
      }
      // Moves a cut inside the band to its edge: up to just above Z, so the whole band tests as
      // less, or down to -Z, so none of it does. A threshold of 0 with the default left thus
      // becomes the f32 just above Z. Values outside the band keep their side.
      c = default_left ? (c < z_above ? z_above : c) : (c > neg_z ? neg_z : c);
      left = default_left;
      break;
    }
  }

  // Reached when the threshold is at or above the largest finite f32, where every finite value
  // belongs left.
  if (std::isinf(c)) {
    // No finite condition sends every finite value left: send them all right
    // and exchange the children, the default direction with them.
    return LightgbmSplitCondition{kLowest, !left, true};
  }
  return LightgbmSplitCondition{c, left, false};
}

// Reads the bit sets of all categorical splits in the tree. Set k occupies the words from
// `boundaries[k]` up to but not including `boundaries[k + 1]`: boundaries `0 1 3` give set 0 the
// word 0 and set 1 the words 1 and 2.
Checked<LightgbmCategoricalSplits> read_lightgbm_categorical_splits(const TreeBlock& block) {
  auto num_cat = single_unsigned(block, TreeKey::NumCat, std::numeric_limits<std::uint64_t>::max());
  if (!num_cat) return refuse(std::move(num_cat.error()));
  if (!*num_cat) return refuse(missing_key(TreeKey::NumCat));
  const std::uint64_t n_sets = **num_cat;
  LightgbmCategoricalSplits splits;
  if (n_sets == 0) {
    // With no sets, `used` stays empty, so a split that still claims to be categorical is refused
    // when it asks for one.
    splits.boundaries = {0};
    return splits;
  }
  // One more boundary than sets is read, and the addition below would wrap to 0.
  if (n_sets == std::numeric_limits<std::uint64_t>::max()) return refuse("`num_cat` overflows");

  auto boundaries = required(read_lightgbm_u64s(block, TreeKey::CatBoundaries, n_sets + 1), TreeKey::CatBoundaries);
  if (!boundaries) return refuse(std::move(boundaries.error()));
  splits.boundaries = std::move(*boundaries);
  // Starting at 0 and not descending keeps every boundary within the last one, and so within the
  // words read next. Equal neighbours pass here; such an empty set is refused when a split uses
  // it.
  bool ascends = splits.boundaries.front() == 0;
  for (std::size_t k = 1; ascends && k < splits.boundaries.size(); ++k)
    ascends = splits.boundaries[k - 1] <= splits.boundaries[k];
  if (!ascends) return refuse("`cat_boundaries` does not ascend from 0");

  // The last boundary is the total number of words, so the order check must come before this read.
  auto words = required(read_lightgbm_u32s(block, TreeKey::CatThreshold, splits.boundaries.back()),
                        TreeKey::CatThreshold);
  if (!words) return refuse(std::move(words.error()));
  splits.words = std::move(*words);
  for (std::size_t k = 0; k + 1 < splits.boundaries.size(); ++k) {
    // The difference can't wrap because the boundaries ascend. A set at the limit still has codes
    // below 2^31.
    if (splits.boundaries[k + 1] - splits.boundaries[k] > kMaxSetWords)
      return refuse("a categorical split has categories of 2^31 or more");
  }
  splits.used.assign(splits.boundaries.size() - 1, false);
  return splits;
}

// Appends the codes of one set to the tree's shared list and records their range in the node. It
// marks the set as used in `splits`, so the same object must be passed for all splits of a tree.
Checked<void> lightgbm_category_set(LightgbmCategoricalSplits& splits, double threshold, tree::Node& node,
                                    std::vector<std::uint32_t>& categories) {
  const std::size_t n_sets = splits.used.size();
  // For a categorical split the threshold is the number of its set. NaN fails the first
  // comparison, and a fraction such as 1.5 fails the second, so the cast below is exact and in
  // range.
  if (!(threshold >= 0.0 && std::floor(threshold) == threshold && threshold < static_cast<double>(n_sets))) {
    return refuse(text::cat("categorical threshold ", text::format_f64(threshold), " names no category set"));
  }
  const auto k = static_cast<std::size_t>(threshold);
  if (splits.used[k]) return refuse(text::cat("category set ", k, " is used by two splits"));
  splits.used[k] = true;

  const std::size_t begin = categories.size();
  const std::uint64_t first = splits.boundaries[k];
  const std::uint64_t last = splits.boundaries[k + 1];
  for (std::uint64_t w = first; w < last; ++w) {
    std::uint32_t word = splits.words[static_cast<std::size_t>(w)];
    // Codes count from the start of the set, not from the start of the word array.
    const std::uint64_t base = (w - first) * 32;
    while (word != 0) {
      // Takes the lowest set bit and then clears it, so codes come out in ascending order. A
      // second word of binary 101 has base 32 and gives 32 and 34.
      const int b = std::countr_zero(word);
      categories.push_back(static_cast<std::uint32_t>(base + static_cast<std::uint64_t>(b)));
      word &= word - 1;
    }
  }
  if (categories.size() == begin) return refuse(text::cat("category set ", k, " is empty"));
  // The node stores its range as u32, so the list must fit before the casts.
  if (categories.size() > std::numeric_limits<std::uint32_t>::max()) return refuse("too many categories");
  node.cat_begin = static_cast<std::uint32_t>(begin);
  node.cat_end = static_cast<std::uint32_t>(categories.size());
  return {};
}

// Builds the linear terms with entries for all nodes, splits included, so that they can be indexed
// by node number. It allocates by `n_leaves`, which the caller has already matched against the
// leaf values present.
Checked<tree::LinearLeaves> read_lightgbm_linear_leaves(const TreeBlock& block, std::uint64_t n_splits,
                                                        std::uint64_t n_leaves, std::uint64_t n_features) {
  const auto n = static_cast<std::size_t>(n_leaves);
  auto consts = read_lightgbm_f64s(block, TreeKey::LeafConst, n_leaves);
  if (!consts) return refuse(std::move(consts.error()));
  auto counts = read_lightgbm_u64s(block, TreeKey::NumFeatures, n_leaves);
  if (!counts) return refuse(std::move(counts.error()));
  // An absent array stands for zeros: no constant, or no features in a leaf.
  std::vector<double> leaf_const = *consts ? std::move(**consts) : std::vector<double>(n, 0.0);
  std::vector<std::uint64_t> num_features = *counts ? std::move(**counts) : std::vector<std::uint64_t>(n, 0);

  std::uint64_t total = 0;
  for (const std::uint64_t c : num_features) {
    // The running offsets are u32, so the sum is bounded here and the narrowing further down can't
    // overflow.
    if (__builtin_add_overflow(total, c, &total) || total > std::numeric_limits<std::uint32_t>::max())
      return refuse("`num_features` overflows");
  }

  std::vector<std::int64_t> features;
  std::vector<double> coeffs;
  // When no leaf has features, the two arrays are not read and may be absent.
  if (total > 0) {
    auto f = required(read_lightgbm_i64s(block, TreeKey::LeafFeatures, total), TreeKey::LeafFeatures);
    if (!f) return refuse(std::move(f.error()));
    auto w = required(read_lightgbm_f64s(block, TreeKey::LeafCoeff, total), TreeKey::LeafCoeff);
    if (!w) return refuse(std::move(w.error()));
    features = std::move(*f);
    coeffs = std::move(*w);
  }
  for (const double v : leaf_const)
    if (!std::isfinite(v)) return refuse("a linear leaf coefficient is not finite");
  for (const double v : coeffs)
    if (!std::isfinite(v)) return refuse("a linear leaf coefficient is not finite");

  tree::LinearLeaves linear;
  linear.features.reserve(features.size());
  for (const std::int64_t f : features) {
    // The sign is tested first, because a negative number cast to u64 would turn into a huge one.
    if (f < 0 || static_cast<std::uint64_t>(f) >= n_features ||
        static_cast<std::uint64_t>(f) > std::numeric_limits<std::uint32_t>::max()) {
      return refuse(text::cat("linear leaf feature ", f, " is out of range"));
    }
    linear.features.push_back(static_cast<std::uint32_t>(f));
  }
  const auto s = static_cast<std::size_t>(n_splits);
  // Node i owns the terms from `offsets[i]` to `offsets[i + 1]`, and for splits that range is
  // empty. With 2 splits and leaves of 1, 0 and 2 features, the offsets are 0 0 0 1 1 3.
  linear.offsets.assign(s + 1, 0);
  linear.offsets.reserve(s + n + 1);
  std::uint32_t running = 0;
  for (const std::uint64_t c : num_features) {
    running += static_cast<std::uint32_t>(c);
    linear.offsets.push_back(running);
  }
  // Splits get an intercept of 0 so that leaf j lands at index s + j, like its node.
  linear.intercepts.assign(s, 0.0);
  linear.intercepts.insert(linear.intercepts.end(), leaf_const.begin(), leaf_const.end());
  linear.coeffs = std::move(coeffs);
  return linear;
}

// Arrays are read and counted first, and nodes filled after, so the loops below can index without
// further length checks. The function changes nothing outside its own result, which lets the
// caller read several trees at once.
Checked<tree::RegTree> read_lightgbm_tree(const TreeBlock& block, std::uint64_t n_features) {
  // 1. Leaves and splits.
  auto leaves = single_unsigned(block, TreeKey::NumLeaves, std::numeric_limits<std::uint64_t>::max());
  if (!leaves) return refuse(std::move(leaves.error()));
  if (!*leaves) return refuse(missing_key(TreeKey::NumLeaves));
  const std::uint64_t n_leaves = **leaves;
  // Zero leaves must be refused before the subtraction below, which would wrap around.
  if (n_leaves == 0) return refuse("`num_leaves` is 0");
  // A binary tree has one split fewer than leaves, so a single leaf means no splits and the root
  // is that leaf.
  const std::uint64_t n_splits = n_leaves - 1;

  // 2. Leaf arrays. `leaf_value` is required, so every later array of
  // n_leaves or n_splits entries is sized by entries actually present.
  auto leaf_value = required(read_lightgbm_f64s(block, TreeKey::LeafValue, n_leaves), TreeKey::LeafValue);
  if (!leaf_value) return refuse(std::move(leaf_value.error()));
  auto leaf_count = read_lightgbm_counts(block, TreeKey::LeafCount, n_leaves);
  if (!leaf_count) return refuse(std::move(leaf_count.error()));
  if (auto w = checked_only(block, TreeKey::LeafWeight, n_leaves, n_leaves, read_lightgbm_f64s); !w)
    return refuse(std::move(w.error()));

  // 3. Split arrays.
  std::vector<std::int64_t> split_feature, decision_type, left_child, right_child;
  std::vector<double> threshold;
  const auto s = static_cast<std::size_t>(n_splits);
  // A one-leaf tree has no splits, so these keys are neither required nor looked at for it.
  if (n_leaves > 1) {
    auto f = required(read_lightgbm_i64s(block, TreeKey::SplitFeature, n_splits), TreeKey::SplitFeature);
    if (!f) return refuse(std::move(f.error()));
    split_feature = std::move(*f);
    auto t = required(read_lightgbm_f64s(block, TreeKey::Threshold, n_splits), TreeKey::Threshold);
    if (!t) return refuse(std::move(t.error()));
    threshold = std::move(*t);
    auto d = read_lightgbm_i64s(block, TreeKey::DecisionType, n_splits);
    if (!d) return refuse(std::move(d.error()));
    // Without the key each split is taken as 0: numeric, default right, missing code 0.
    decision_type = *d ? std::move(**d) : std::vector<std::int64_t>(s, 0);
    auto l = required(read_lightgbm_i64s(block, TreeKey::LeftChild, n_splits), TreeKey::LeftChild);
    if (!l) return refuse(std::move(l.error()));
    left_child = std::move(*l);
    auto r = required(read_lightgbm_i64s(block, TreeKey::RightChild, n_splits), TreeKey::RightChild);
    if (!r) return refuse(std::move(r.error()));
    right_child = std::move(*r);
  }

  // 4. Split statistics.
  auto gain = checked_only(block, TreeKey::SplitGain, n_splits, n_leaves, read_lightgbm_f32s);
  if (!gain) return refuse(std::move(gain.error()));
  std::vector<float> split_gain = *gain ? std::move(**gain) : std::vector<float>(s, 0.0f);
  auto internal_count = read_lightgbm_counts(block, TreeKey::InternalCount, n_splits);
  if (!internal_count) return refuse(std::move(internal_count.error()));
  if (auto v = checked_only(block, TreeKey::InternalValue, n_splits, n_leaves, read_lightgbm_f64s); !v)
    return refuse(std::move(v.error()));
  if (auto v = checked_only(block, TreeKey::InternalWeight, n_splits, n_leaves, read_lightgbm_f64s); !v)
    return refuse(std::move(v.error()));
  // The shrinkage must read as a number but is not applied to the leaf values.
  if (const auto shrinkage = block.find(TreeKey::Shrinkage); shrinkage && !parse_f64(trim_value(*shrinkage)))
    return refuse(invalid_value(TreeKey::Shrinkage, *shrinkage));

  // 5. Category sets.
  auto cats = read_lightgbm_categorical_splits(block);
  if (!cats) return refuse(std::move(cats.error()));

  tree::RegTree tree;
  tree.nodes.resize(s + static_cast<std::size_t>(n_leaves));

  // 6. Splits.
  for (std::size_t i = 0; i < s; ++i) {
    auto node_error = [i](std::string message) { return refuse(text::cat("node ", i, ": ", message)); };
    tree::Node& node = tree.nodes[i];
    const std::int64_t f = split_feature[i];
    if (f < 0 || static_cast<std::uint64_t>(f) >= n_features ||
        static_cast<std::uint64_t>(f) > std::numeric_limits<std::uint32_t>::max()) {
      return node_error(text::cat("split feature ", f, " is out of range"));
    }
    const std::int64_t d = decision_type[i];
    // Four bits are in use: bit 0 marks a categorical split, bit 1 the default left, bits 2 and 3
    // the missing code. For example, 10 is numeric, default left, with missing code 2.
    if (d < 0 || d > 15) return node_error(text::cat("unknown decision_type ", d));
    auto left = lightgbm_child_node(left_child[i], n_splits, n_leaves);
    if (!left) return node_error(std::move(left.error()));
    auto right = lightgbm_child_node(right_child[i], n_splits, n_leaves);
    if (!right) return node_error(std::move(right.error()));
    node.split_feature = static_cast<std::uint32_t>(f);
    node.left = *left;
    node.right = *right;
    if ((d & 1) != 0) {
      // Here the threshold names a category set, and the codes are appended to the list shared by
      // the whole tree.
      if (auto set = lightgbm_category_set(*cats, threshold[i], node, tree.categories); !set)
        return node_error(std::move(set.error()));
      node.is_categorical = true;
      node.split_cond = 0.0f;
      node.default_left = false;
    } else {
      const auto missing = static_cast<std::uint8_t>((d >> 2) & 3);
      // Two bits can hold 3, which is refused before the cast to MissingType.
      if (missing == 3) return node_error("unknown missing type 3");
      auto cond = lightgbm_threshold(threshold[i], static_cast<MissingType>(missing), (d & 2) != 0);
      if (!cond) return node_error(std::move(cond.error()));
      node.split_cond = cond->split_cond;
      node.default_left = cond->default_left;
      // Must follow the assignment of both children. The returned default direction already
      // accounts for the exchange.
      if (cond->swap_children) std::swap(node.left, node.right);
    }
    node.split_gain = split_gain[i];
    // The row count serves as the node's cover, for splits here and for leaves below; the weights
    // in the text are not used.
    node.sum_hess = (*internal_count)[i];
    node.leaf_value = 0.0f;
  }

  // 7. Leaves.
  for (std::size_t j = 0; j < static_cast<std::size_t>(n_leaves); ++j) {
    const double v = (*leaf_value)[j];
    const auto value = static_cast<float>(v);
    // Tested after narrowing, so a value such as 1e39, finite as f64 but too large for f32, is
    // refused too.
    if (!std::isfinite(value))
      return refuse(text::cat("leaf ", j, " value ", text::format_f64(v), " is not a finite f32"));
    tree::Node& node = tree.nodes[s + j];
    node.leaf_value = value;
    node.sum_hess = (*leaf_count)[j];
  }

  // 8. Linear leaves.
  auto is_linear = single_unsigned(block, TreeKey::IsLinear, std::numeric_limits<std::uint8_t>::max());
  if (!is_linear) return refuse(std::move(is_linear.error()));
  const std::uint64_t linear_flag = is_linear->value_or(0);
  if (linear_flag > 1) return refuse(text::cat("`is_linear` is ", linear_flag));
  // Only a flag of 1 causes the linear arrays to be read; otherwise they are ignored even when the
  // block has them.
  if (linear_flag == 1) {
    auto linear = read_lightgbm_linear_leaves(block, n_splits, n_leaves, n_features);
    if (!linear) return refuse(std::move(linear.error()));
    tree.linear = std::move(*linear);
  }
  return tree;
}

}  // namespace tarnvelde::model::lightgbm
