/*
 * Converts regression trees into the flat arrays of a CompactForest and looks up categories in the
 * stored runs. The build appends each tree breadth-first, so that siblings sit side by side and
 * one child index serves both, and shifts its category and leaf-vector positions to the shared
 * arrays. Only once a tree's nodes are in place are the symmetric and heap forms derived from
 * them, since both read the compact nodes rather than the source tree. The per-tree records stay
 * aligned by index, with an empty entry where a form does not apply.
 */
#include "tree/compact/layout.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::tree::compact {

namespace {

// The key a missing-left split compares against: key of the largest f32
// below the threshold, so that key(v) > y exactly when v >= t.
std::uint32_t below_key(float t) noexcept {
  // Stepping the raw bits by one moves to the neighbouring float: 1.0 (0x3f800000) becomes
  // 0x3f7fffff, while -1.0 (0xbf800000) becomes 0xbf800001, since negative floats shrink as their
  // bits grow. A threshold of -inf steps to a NaN pattern, whose key 0 lies below the key of every
  // present value, so they all still pass.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(t);
  std::uint32_t below;
  if (t > 0.0f)
    below = bits - 1;
  else if (t == 0.0f)
    below = 0x80000001u;  // -1.4e-45, the largest f32 below +-0
  else
    below = bits + 1;
  return key(std::bit_cast<float>(below));
}

// An entry's position in the queue fixes its node's compact index, root plus position, so entries
// must stay in the order they were pushed.
struct Queued {
  std::uint32_t id;     // RegTree node index
  std::uint32_t depth;  // root 0
};

// Appends the compact nodes of `tree` (breadth-first from its root) and
// returns its CompactTree. `queue` is scratch reused across trees.
CompactTree append_tree(CompactForest& f, const RegTree& tree, std::vector<Queued>& queue) {
  // Taken before the append, this is the shift that turns the tree's own category positions into
  // positions in the shared list.
  const std::size_t base = f.categories.size();
  f.categories.insert(f.categories.end(), tree.categories.begin(), tree.categories.end());

  // Guarantees that root plus any queue position fits 32 bits, given that the queue never outgrows
  // the tree's node count.
  TARNVELDE_ASSERT(f.nodes.size() + tree.nodes.size() <= std::numeric_limits<std::uint32_t>::max(),
                   "compact node count exceeds the u32 range");
  const auto root = static_cast<std::uint32_t>(f.nodes.size());
  const std::size_t n_tree = tree.nodes.size();
  const std::size_t s = tree.size_leaf_vector;
  const bool vector_leaves = s >= 2;

  CompactTree out;
  out.root = root;

  queue.clear();
  error::check_index(0, n_tree);
  queue.push_back({0, 0});
  for (std::size_t p = 0; p < queue.size(); ++p) {
    const Queued q = queue[p];
    const Node& nd = tree.nodes[q.id];
    if (q.depth > out.depth) out.depth = q.depth;
    CompactNode c;
    if (nd.is_leaf()) {
      c.x = 0;
      c.y = kLeafKey;
      c.z = root + static_cast<std::uint32_t>(p);
      if (vector_leaves) {
        // The offset is read before the run is appended, so it marks the run's start. The source
        // holds a run per node id, splits included, but only the runs of reached leaves are
        // copied, packed in breadth-first order.
        const std::uint32_t word = detail::leaf_vector_word(f.leaf_vectors.size());
        const std::size_t from = static_cast<std::size_t>(q.id) * s;
        TARNVELDE_ASSERT(from + s <= tree.leaf_vectors.size(), "leaf vector outside its array");
        f.leaf_vectors.insert(f.leaf_vectors.end(), tree.leaf_vectors.begin() + from,
                              tree.leaf_vectors.begin() + from + s);
        c.w = word;
      } else {
        c.w = std::bit_cast<std::uint32_t>(nd.leaf_value);
      }
    } else {
      const auto left = static_cast<std::uint32_t>(nd.left);
      const auto right = static_cast<std::uint32_t>(nd.right);
      error::check_index(left, n_tree);
      error::check_index(right, n_tree);
      // Bounds the queue by the node count, so child links that form a cycle fail here instead of
      // growing it forever.
      TARNVELDE_ASSERT(queue.size() + 2 <= n_tree, "tree nodes do not form a tree");
      if (nd.split_feature > out.max_feature) out.max_feature = nd.split_feature;
      // Both children are about to be pushed at the end of the queue, so the first one's index is
      // already known: with root 100 and 3 entries queued, they become 103 and 104.
      const auto first = root + static_cast<std::uint32_t>(queue.size());
      const std::uint32_t feature_x = nd.split_feature << 5;  // checked per tree below
      if (nd.is_categorical) {
        out.has_categorical = true;
        // The sums are 64-bit so that they cannot wrap before the limit is tested. The end must
        // stay below 2^30 because it is stored shifted by two bits: end 7 with missing going left
        // gives 7 * 4 + 2 + 1 = 31.
        const std::uint64_t begin = std::uint64_t{nd.cat_begin} + base;
        const std::uint64_t end = std::uint64_t{nd.cat_end} + base;
        TARNVELDE_ASSERT(end < kMaxCategoryEnd,
                         "categorical set range does not fit the compact encoding");
        c.x = feature_x;
        c.y = static_cast<std::uint32_t>(begin);
        c.z = first;
        c.w = static_cast<std::uint32_t>(end) * 4u + (nd.default_left ? 2u : 0u) + 1u;
        queue.push_back({left, q.depth + 1});
        queue.push_back({right, q.depth + 1});
      } else if (nd.default_left) {
        c.x = feature_x;
        c.y = below_key(nd.split_cond);
        c.z = first;
        c.w = 0;
        queue.push_back({left, q.depth + 1});
        queue.push_back({right, q.depth + 1});
      } else {
        // Negation turns v < t into -v > -t, so the second child is the left one and the threshold
        // needs no step down. With t = 2.5, 2.0 goes left and 2.5 goes right; a missing value has
        // key 0, exceeds nothing and takes the first child, the right.
        c.x = feature_x + kNegateBit;
        c.y = negated_key(nd.split_cond);
        c.z = first;
        c.w = 0;
        queue.push_back({right, q.depth + 1});
        queue.push_back({left, q.depth + 1});
      }
    }
    f.nodes.push_back(c);
    f.node_ids.push_back(q.id);
  }
  // One test of the largest feature covers every split, because from 2^27 on the shift by 5 would
  // have lost its high bits.
  if (out.max_feature >= kMaxFeature)
    error::internal_failure(
        text::cat("feature index ", out.max_feature, " does not fit the compact split encoding"));
  return out;
}

}  // namespace

std::uint32_t detail::leaf_vector_word(std::size_t offset) {
  TARNVELDE_ASSERT(offset <= std::numeric_limits<std::uint32_t>::max(),
                   "leaf vectors exceed the compact encoding");
  return static_cast<std::uint32_t>(offset);
}

std::optional<ObliviousTree> detail::symmetric_tree(std::span<const CompactNode> nodes,
                                            const CompactTree& tree) {
  // Every level up to depth - 1 holds a split, so L = depth; a categorical
  // split anywhere ends the test. These filters only skip work the scan
  // below would reject anyway.
  if (tree.has_categorical || tree.depth < 2 || tree.depth > kMaxObliviousLevels) return std::nullopt;

  ObliviousTree out;
  std::vector<std::uint32_t> level{tree.root};
  std::vector<std::uint32_t> next;
  std::size_t leaves = 0;
  while (!level.empty()) {
    next.clear();
    bool has_split = false;
    std::uint32_t lx = 0;
    std::uint32_t ly = 0;
    for (const std::uint32_t n : level) {
      error::check_index(n, nodes.size());
      const CompactNode& c = nodes[n];
      // A leaf may end above the last level; it adds nothing to the next level and puts no
      // condition on the splits beside it.
      if (c.z == n) {
        ++leaves;
        continue;
      }
      if (c.is_categorical()) return std::nullopt;
      if (!has_split) {
        has_split = true;
        lx = c.x;
        ly = c.y;
      } else if (c.x != lx || c.y != ly) {
        return std::nullopt;
      }
      next.push_back(c.z);
      next.push_back(c.z + 1);
    }
    if (has_split) {
      if (out.levels.size() == kMaxObliviousLevels) return std::nullopt;
      out.levels.emplace_back(lx, ly);
    }
    level.swap(next);
  }
  const std::size_t L = out.levels.size();
  // Limits how often leaves repeat in the table: 5 levels need at least 8 leaves for their 32
  // entries, so a chain with 6 is turned down.
  if (L < 2 || 4 * leaves < (std::size_t{1} << L)) return std::nullopt;

  const std::size_t entries = std::size_t{1} << L;
  out.leaf_nodes.resize(entries);
  out.leaf_payloads.resize(entries);
  // Bit L - 1 of the pattern decides at the root and bit 0 at the last level, 1 meaning the second
  // child. With L = 3, entry 5 (binary 101) goes second, first, second; a leaf that is the root's
  // second child fills entries 4 to 7.
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint32_t n = tree.root;
    for (std::size_t l = 0;; ++l) {
      const CompactNode& c = nodes[n];
      if (c.z == n) break;
      if (l == L) error::unreachable("patterns end at leaves");
      n = c.z + static_cast<std::uint32_t>((i >> (L - 1 - l)) & 1u);
      error::check_index(n, nodes.size());
    }
    out.leaf_nodes[i] = n;
    out.leaf_payloads[i] = nodes[n].w;
  }
  return out;
}

CompactForest CompactForest::build(std::span<const RegTree> trees) {
  CompactForest f;
  std::size_t n_nodes = 0;
  std::size_t n_categories = 0;
  std::size_t n_leaf_values = 0;
  for (const RegTree& t : trees) {
    // Reservations are upper bounds, since nodes that cannot be reached from a root are not
    // copied.
    n_nodes += t.nodes.size();
    n_categories += t.categories.size();
    if (t.size_leaf_vector >= 2) n_leaf_values += t.leaf_vectors.size();
  }
  f.nodes.reserve(n_nodes);
  f.node_ids.reserve(n_nodes);
  f.categories.reserve(n_categories);
  f.leaf_vectors.reserve(n_leaf_values);
  f.trees.reserve(trees.size());
  f.oblivious.reserve(trees.size());
  f.heaps.reserve(trees.size());

  std::vector<Queued> queue;
  for (const RegTree& t : trees) {
    const CompactTree ct = append_tree(f, t, queue);
    f.trees.push_back(ct);
    f.oblivious.push_back(detail::symmetric_tree(f.nodes, ct));
    f.heaps.push_back(detail::heap_tree(f.nodes, ct));
  }
  return f;
}

bool category_in_run(std::span<const std::uint32_t> categories, std::uint32_t begin,
                     std::uint32_t end, std::uint32_t c) {
  // An empty run passes this check and simply contains nothing.
  if (begin > end || end > categories.size()) [[unlikely]]
    error::index_out_of_bounds(end, categories.size());
  const std::uint32_t* p = categories.data() + begin;
  std::size_t n = end - begin;
  // Sixteen entries at a time without early exit (vectorises), then the rest.
  while (n >= 16) {
    // The run needs no particular order, as every entry is compared until a match. A run of 35
    // takes two blocks of 16 and leaves 3 for the last loop.
    unsigned found = 0;
    for (std::size_t i = 0; i < 16; ++i) found |= static_cast<unsigned>(p[i] == c);
    if (found) return true;
    p += 16;
    n -= 16;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == c) return true;
  }
  return false;
}

}  // namespace tarnvelde::tree::compact
