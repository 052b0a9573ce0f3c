// Unpacking the packed trees into CompactForest nodes: every tree breadth-
// first from its root, the two children of a split side by side, as the
// forest builder lays out a Booster's trees.

#include "model/compact/expand.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/compact/compact_model.hpp"

namespace tarnvelde::model::compact {

namespace {

namespace layout = tree::compact;

// One reachable node in breadth-first order: its slot in the packed tree,
// its depth and what it decodes to.
struct Reached {
  std::uint64_t slot = 0;
  std::uint32_t depth = 0;
  DecodedNode node;
};

// Nodes a tree can unpack to at most: its node count, or every slot of a heap.
std::uint64_t node_bound(const CompactTreeEntry& tree) noexcept {
  if (tree.layout == TreeLayout::Preorder) return tree.node_count;
  return (std::uint64_t{2} << tree.depth) - 1;
}

// The bits a tree takes in the stream.
std::uint64_t tree_bits(const CompactTreeEntry& tree, unsigned leaf_bits) noexcept {
  if (tree.layout == TreeLayout::Preorder) return std::uint64_t{tree.node_count} * tree.node_bits;
  return std::uint64_t{tree.first_leaf_slot} * tree.node_bits + (std::uint64_t{1} << tree.depth) * leaf_bits;
}

// Whether a split sends its missing values (and so its first child) left.
// Numeric splits whose missing values go right compare the negated value and
// list the right child first.
bool left_first(const CompactModel& m, const DecodedNode& n) noexcept {
  return n.default_left || m.dictionaries()[n.feature_slot].categorical();
}

// The reachable nodes of `tree`, breadth-first, into `out`; false when they
// outnumber the tree's slots, which only a preorder tree whose right offsets
// make two splits share a child can do (the walk is still a path, but the
// unpacked tree would repeat the shared part for every way into it).
bool reach(const CompactModel& m, const CompactTreeEntry& tree, std::vector<Reached>& out) {
  const bool heap = tree.layout == TreeLayout::Heap;
  const std::uint64_t limit = node_bound(tree);
  out.clear();
  out.push_back({0, 0, m.node(tree, 0, heap && tree.first_leaf_slot == 0)});
  for (std::size_t p = 0; p < out.size(); ++p) {
    const Reached r = out[p];
    if (r.node.leaf) continue;
    if (out.size() + 2 > limit) return false;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    if (heap) {
      left = 2 * r.slot + 1;
      right = 2 * r.slot + 2;
    } else {
      left = r.slot + 1;
      right = r.slot + r.node.right_offset;
    }
    const bool first_left = left_first(m, r.node);
    const std::uint64_t first = first_left ? left : right;
    const std::uint64_t second = first_left ? right : left;
    for (const std::uint64_t s : {first, second}) {
      out.push_back({s, r.depth + 1, m.node(tree, s, heap && s >= tree.first_leaf_slot)});
    }
  }
  return true;
}

// The key a split whose missing values go left compares against: that of the
// largest f32 below the (finite) threshold, so that a key above it means a
// value at or above the threshold.
std::uint32_t at_or_above_key(float threshold) noexcept {
  return layout::key(std::nextafter(threshold, -std::numeric_limits<float>::infinity()));
}

}  // namespace

std::optional<tree::compact::CompactForest> expand_forest(const CompactModel& m) {
  const std::span<const CompactTreeEntry> trees = m.trees();
  const std::span<const FeatureDictionary> dictionaries = m.dictionaries();
  const std::span<const float> leaf_values = m.leaf_values();

  // Size first: the slots the trees could unpack to against their bits.
  std::uint64_t bound = 0;
  std::uint64_t bits = 0;
  for (const CompactTreeEntry& t : trees) {
    bound += node_bound(t);
    bits += tree_bits(t, m.widths().leaf_index);
  }
  const std::uint64_t allowed = bits + trees.size() + kExpansionAllowance;
  if (bound > allowed || bound >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  // Every category set once, each dictionary's sets in order.
  std::vector<std::size_t> first_set(dictionaries.size(), 0);
  std::vector<std::uint32_t> set_begin;
  std::size_t n_categories = 0;
  for (std::size_t d = 0; d < dictionaries.size(); ++d) {
    const FeatureDictionary& dict = dictionaries[d];
    if (dict.feature >= layout::kMaxFeature) return std::nullopt;
    first_set[d] = set_begin.size();
    for (const std::vector<std::uint32_t>& set : dict.category_sets) {
      if (set.size() >= layout::kMaxCategoryEnd - n_categories) return std::nullopt;
      set_begin.push_back(static_cast<std::uint32_t>(n_categories));
      n_categories += set.size();
    }
  }

  // Then the exact node count, so that the node array is allocated once.
  std::vector<Reached> queue;
  std::size_t n_nodes = 0;
  for (const CompactTreeEntry& t : trees) {
    if (!reach(m, t, queue)) return std::nullopt;
    n_nodes += queue.size();
  }

  layout::CompactForest f;
  f.categories.reserve(n_categories);
  for (const FeatureDictionary& dict : dictionaries) {
    for (const std::vector<std::uint32_t>& set : dict.category_sets) {
      f.categories.insert(f.categories.end(), set.begin(), set.end());
    }
  }
  f.nodes.reserve(n_nodes);
  f.trees.reserve(trees.size());
  f.oblivious.reserve(trees.size());
  f.heaps.reserve(trees.size());

  for (const CompactTreeEntry& t : trees) {
    reach(m, t, queue);
    const auto root = static_cast<std::uint32_t>(f.nodes.size());
    layout::CompactTree ct;
    ct.root = root;
    // Children of the p-th split to be laid out start 2p + 1 after the root.
    std::uint32_t next_child = root + 1;
    for (std::size_t p = 0; p < queue.size(); ++p) {
      const Reached& r = queue[p];
      const DecodedNode& n = r.node;
      if (r.depth > ct.depth) ct.depth = r.depth;
      layout::CompactNode c;
      if (n.leaf) {
        c.x = 0;
        c.y = layout::kLeafKey;
        c.z = root + static_cast<std::uint32_t>(p);
        c.w = std::bit_cast<std::uint32_t>(leaf_values[n.leaf_index]);
        f.nodes.push_back(c);
        continue;
      }
      const FeatureDictionary& dict = dictionaries[n.feature_slot];
      const auto column = static_cast<std::uint32_t>(dict.feature);
      if (column > ct.max_feature) ct.max_feature = column;
      c.x = column << 5;
      c.z = next_child;
      next_child += 2;
      if (dict.categorical()) {
        ct.has_categorical = true;
        const std::uint32_t begin = set_begin[first_set[n.feature_slot] + n.dictionary_index];
        const auto end = begin + static_cast<std::uint32_t>(dict.category_set(n.dictionary_index).size());
        c.y = begin;
        c.w = end * 4u + (n.default_left ? 2u : 0u) + 1u;
      } else {
        const float threshold = dict.thresholds[n.dictionary_index];
        if (n.default_left) {
          // Second child (right) when x >= t; NaN keys 0, never above.
          c.y = at_or_above_key(threshold);
        } else {
          // Second child (left) when -x > -t; NaN keys 0 again.
          c.x += layout::kNegateBit;
          c.y = layout::negated_key(threshold);
        }
        c.w = 0;
      }
      f.nodes.push_back(c);
    }
    f.trees.push_back(ct);
    f.oblivious.push_back(layout::detail::symmetric_tree(f.nodes, ct));
    f.heaps.push_back(layout::detail::heap_tree(f.nodes, ct));
  }
  return f;
}

}  // namespace tarnvelde::model::compact
