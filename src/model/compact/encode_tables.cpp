/*
 * Builds the value tables that the nodes refer to by index: one table of distinct leaf values and,
 * per split feature, a sorted dictionary of thresholds or category sets. collect gathers
 * everything in ordered containers, and finish_entry turns each into a flat list with its storage
 * width. The lookup methods then search these lists by the same bits, keys or normalised sets, so
 * a lookup succeeds only for trees that were collected.
 */
#include "model/compact/encode_tables.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "error/internal.hpp"
#include "model/compact/compact_model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact::detail {

namespace {

// A feature's dictionary while the walk grows it.
struct GrowingEntry {
  bool categorical = false;
  // Ordering by key instead of by float keeps -0.0 and 0.0 apart and lets the exact bits be
  // restored.
  std::set<std::int32_t> keys;                   // numeric: total-order keys
  std::set<std::vector<std::uint32_t>> sets;     // categorical: normalised sets
};

// Uses up the growing entry and picks the narrowest description of its values. Both sets iterate
// in order, so the lists come out sorted as dictionary_index needs.
FeatureEntry finish_entry(std::uint32_t feature, GrowingEntry&& g) {
  FeatureEntry e;
  e.feature = feature;
  e.categorical = g.categorical;
  if (!g.categorical) {
    e.thresholds.reserve(g.keys.size());
    for (std::int32_t k : g.keys) e.thresholds.push_back(std::bit_cast<float>(bits_of_key(k)));
    const NumericChoice choice = choose_numeric_type(e.thresholds);
    e.type = choice.type;
    e.width_code = choice.width_code;
    return e;
  }
  std::uint32_t largest = 0;
  std::size_t longest = 0;
  e.sets.reserve(g.sets.size());
  while (!g.sets.empty()) {
    // Elements of a std::set are const; extracting the node lets the vector be moved out instead
    // of copied.
    auto node = g.sets.extract(g.sets.begin());
    std::vector<std::uint32_t>& set = node.value();
    // The sets are sorted, so the last category is the largest; an empty set has none.
    if (!set.empty()) largest = std::max(largest, set.back());
    longest = std::max(longest, set.size());
    e.sets.push_back(std::move(set));
  }
  e.type = NumericType::Categorical;
  e.width_code = category_width_code(largest);
  // A longest set of 5 needs 3 bits. If the only set is empty the length is 0, and the field still
  // gets one bit.
  e.category_length_width = std::max(1u, bitlen(longest));
  return e;
}

}  // namespace

// Replaces the contents of out with the split's categories, sorted and without duplicates. Runs 7,
// 2, 7 and 2, 7 both become 2, 7 and so share one dictionary entry.
void normalise_run(const tree::Node& split, std::span<const std::uint32_t> categories,
                   std::vector<std::uint32_t>& out) {
  TARNVELDE_ASSERT(split.cat_begin <= split.cat_end && split.cat_end <= categories.size(),
                   "a categorical split's run lies inside its tree's categories");
  out.assign(categories.begin() + split.cat_begin, categories.begin() + split.cat_end);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Scans the node arrays in order, so a feature's kind is set by the first split on it, and leaf
// values are numbered by first appearance.
Result<EncodeTables> EncodeTables::collect(std::span<const tree::RegTree> trees) {
  EncodeTables out;
  std::map<std::uint32_t, GrowingEntry> growing;
  std::vector<std::uint32_t> scratch;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) {
      if (n.is_leaf()) {
        const auto bits = std::bit_cast<std::uint32_t>(n.leaf_value);
        const auto position = static_cast<std::uint32_t>(out.leaf_values_.size());
        // Leaf values 0.5, 0.1, 0.5 give a table of two; the third leaf finds its bits already
        // present and adds nothing.
        if (out.leaf_positions_.try_emplace(bits, position).second) out.leaf_values_.push_back(n.leaf_value);
        continue;
      }
      (n.default_left ? out.any_left_ : out.any_right_) = true;
      auto [it, fresh] = growing.try_emplace(n.split_feature);
      GrowingEntry& entry = it->second;
      if (fresh) {
        entry.categorical = n.is_categorical;
      } else if (entry.categorical != n.is_categorical) {
        // A feature has one dictionary with one value type, so the two kinds of split cannot share
        // it.
        return fail(compact_model_error(
            text::cat("feature ", n.split_feature, " has both numeric and categorical splits")));
      }
      if (n.is_categorical) {
        normalise_run(n, t.categories, scratch);
        // Looking first avoids copying the scratch vector for a set that is already there.
        if (!entry.sets.contains(scratch)) entry.sets.insert(scratch);
      } else {
        entry.keys.insert(total_order_key(std::bit_cast<std::uint32_t>(n.split_cond)));
      }
    }
  }
  out.features_.reserve(growing.size());
  // The map iterates by ascending feature number, which the binary search in feature_slot depends
  // on.
  for (auto& [feature, g] : growing) out.features_.push_back(finish_entry(feature, std::move(g)));
  return out;
}

// Yields 0 when no tree has a split.
std::size_t EncodeTables::max_dictionary() const noexcept {
  std::size_t d = 0;
  for (const FeatureEntry& e : features_) d = std::max(d, e.size());
  return d;
}

std::size_t EncodeTables::total_dictionary() const noexcept {
  std::size_t d = 0;
  for (const FeatureEntry& e : features_) d += e.size();
  return d;
}

// Matches on bits, as collect did, so -0.0 and 0.0 have separate positions.
std::uint32_t EncodeTables::leaf_position(float value) const {
  const auto it = leaf_positions_.find(std::bit_cast<std::uint32_t>(value));
  TARNVELDE_ASSERT(it != leaf_positions_.end(), "every leaf value has a leaf table entry");
  return it->second;
}

std::uint32_t EncodeTables::feature_slot(std::uint32_t feature) const {
  const auto it = std::lower_bound(features_.begin(), features_.end(), feature,
                                   [](const FeatureEntry& e, std::uint32_t f) { return e.feature < f; });
  TARNVELDE_ASSERT(it != features_.end() && it->feature == feature, "every split feature has a map entry");
  return static_cast<std::uint32_t>(it - features_.begin());
}

// Finds the entry by the ordering the dictionary was built with. For a categorical split, scratch
// is overwritten with the normalised run.
std::uint32_t EncodeTables::dictionary_index(std::uint32_t slot, const tree::Node& split,
                                             std::span<const std::uint32_t> categories,
                                             std::vector<std::uint32_t>& scratch) const {
  const FeatureEntry& e = features_[slot];
  if (e.categorical) {
    normalise_run(split, categories, scratch);
    const auto it = std::lower_bound(e.sets.begin(), e.sets.end(), scratch);
    TARNVELDE_ASSERT(it != e.sets.end() && *it == scratch, "every split threshold is in its feature's dictionary");
    return static_cast<std::uint32_t>(it - e.sets.begin());
  }
  const std::int32_t key = total_order_key(std::bit_cast<std::uint32_t>(split.split_cond));
  // Compares keys, since the list is sorted by key; a float comparison would treat -0.0 and 0.0 as
  // one entry.
  const auto it = std::lower_bound(e.thresholds.begin(), e.thresholds.end(), key, [](float t, std::int32_t k) {
    return total_order_key(std::bit_cast<std::uint32_t>(t)) < k;
  });
  TARNVELDE_ASSERT(it != e.thresholds.end() && total_order_key(std::bit_cast<std::uint32_t>(*it)) == key,
                   "every split threshold is in its feature's dictionary");
  return static_cast<std::uint32_t>(it - e.thresholds.begin());
}

}  // namespace tarnvelde::model::compact::detail
