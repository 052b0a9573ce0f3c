/*
 * Grows, checks, rescales and averages regression trees kept as a flat node array. Growth only
 * appends: expand_node turns a leaf into a split in place and puts its two children at the end, so
 * existing ids stay valid, and graft_subtree copies a subtree by repeating that step. Leaf vectors
 * and linear leaves sit in arrays laid out by the same node ids, so their lengths must agree with
 * the node count. The averaging, grafting and depth walks use explicit stacks and count the nodes
 * they enter, so links that form a cycle end in an assertion instead of an endless loop.
 */
#include "tree/regtree.hpp"

#include <cmath>
#include <limits>

namespace tarnvelde::tree {

namespace {

// The child ids of a split node, checked against the node count.
std::size_t child(const std::vector<Node>& nodes, std::int32_t id) {
  // Going through u32 makes a negative id huge: -1 becomes 4294967295, which the index check then
  // rejects like an id past the end of the array.
  const auto u = static_cast<std::size_t>(static_cast<std::uint32_t>(id));
  error::check_index(u, nodes.size());
  return u;
}

bool finite_f32(float v) noexcept { return std::isfinite(v); }
bool finite_f64(double v) noexcept { return std::isfinite(v); }

}  // namespace

RegTree RegTree::single_leaf(float root_hess, std::size_t size_leaf_vector) {
  RegTree t;
  t.nodes.push_back(leaf_node(0.0f, root_hess));
  t.size_leaf_vector = size_leaf_vector;
  // Scalar trees leave the array empty, which validate requires when the size is 0.
  if (size_leaf_vector >= 2) t.leaf_vectors.assign(size_leaf_vector, 0.0f);
  return t;
}

std::pair<std::uint32_t, std::uint32_t> RegTree::expand_node(std::size_t node,
                                                             const SplitRule& rule,
                                                             float left_value, float left_hess,
                                                             float right_value,
                                                             float right_hess) {
  error::check_index(node, nodes.size());
  TARNVELDE_ASSERT(nodes[node].is_leaf(), "only a leaf can be expanded");
  const std::size_t n = nodes.size();
  TARNVELDE_ASSERT(n + 2 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                   "tree node count exceeds the node id range");
  // This reference holds only until the push_backs below, which may reallocate the array, so every
  // write to the old leaf must come before them.
  Node& target = nodes[node];
  if (const auto* cats = std::get_if<std::vector<std::uint32_t>>(&rule.condition)) {
    TARNVELDE_ASSERT(categories.size() + cats->size() <= std::numeric_limits<std::uint32_t>::max(),
                     "tree category count exceeds the u32 range");
    // The new run is the tail of the shared array: with 5 categories stored and 3 handed in, it is
    // [5, 8). The assertion above keeps both ends within u32.
    const auto begin = static_cast<std::uint32_t>(categories.size());
    categories.insert(categories.end(), cats->begin(), cats->end());
    target.is_categorical = true;
    target.cat_begin = begin;
    target.cat_end = static_cast<std::uint32_t>(categories.size());
  } else {
    target.split_cond = std::get<float>(rule.condition);
  }
  target.split_feature = rule.split_feature;
  target.default_left = rule.default_left;
  // A lone root (n = 1) gets children 1 and 2. The node keeps its leaf_value and sum_hess, and
  // split_gain is not set here, so a caller that wants it writes it afterwards, as graft_subtree
  // does.
  target.left = static_cast<std::int32_t>(n);
  target.right = static_cast<std::int32_t>(n + 1);
  nodes.push_back(leaf_node(left_value, left_hess));
  nodes.push_back(leaf_node(right_value, right_hess));
  // Adds zeroed slots for the two children, so that the array again holds size_leaf_vector values
  // for each node.
  if (size_leaf_vector >= 2) leaf_vectors.resize((n + 2) * size_leaf_vector, 0.0f);
  return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 1)};
}

// The order of the checks matters: later ones index arrays with values that earlier ones have
// proved in range. The shape walk at the end, for example, uses child ids unchecked because step 3
// has already bounded them.
bool RegTree::validate(std::size_t n_features) const {
  const std::size_t count = nodes.size();
  // 1. Not empty.
  if (count == 0) return false;
  // 2. Finite node values.
  for (const Node& nd : nodes) {
    if (!finite_f32(nd.leaf_value) || !finite_f32(nd.sum_hess) || !finite_f32(nd.split_cond) ||
        !finite_f32(nd.split_gain))
      return false;
  }
  // 3, 4. Child links, features and category runs.
  for (const Node& nd : nodes) {
    // A leaf must have both links at -1. A node with just one of them at -1 counts as a split here
    // and fails the negative-id test, so after this loop is_leaf, which reads only the left link,
    // can be relied on.
    const bool leaf = nd.left == -1 && nd.right == -1;
    if (!leaf) {
      if (nd.left < 0 || nd.right < 0) return false;
      if (static_cast<std::size_t>(nd.left) >= count || static_cast<std::size_t>(nd.right) >= count)
        return false;
      if (nd.split_feature >= n_features) return false;
    }
    // A run must be non-empty and lie inside the category array. Leaves of a scalar tree that
    // carry the categorical flag are held to this too; only leaves of a vector-leaf tree are
    // exempt.
    const bool check_run = nd.is_categorical && (!leaf || size_leaf_vector < 2);
    if (check_run && !(nd.cat_begin < nd.cat_end && nd.cat_end <= categories.size())) return false;
  }
  // 5. Linear leaves.
  if (linear) {
    const LinearLeaves& ll = *linear;
    // Node i owns the terms [offsets[i], offsets[i + 1]), hence one more offset than intercepts.
    // Passing this test also proves offsets non-empty, which front() and back() below need.
    if (ll.offsets.size() != ll.intercepts.size() + 1) return false;
    if (ll.offsets.front() != 0) return false;
    if (ll.offsets.back() != ll.features.size() || ll.offsets.back() != ll.coeffs.size())
      return false;
    for (std::size_t i = 1; i < ll.offsets.size(); ++i)
      if (ll.offsets[i] < ll.offsets[i - 1]) return false;
    for (double v : ll.intercepts)
      if (!finite_f64(v)) return false;
    for (double v : ll.coeffs)
      if (!finite_f64(v)) return false;
    // With one intercept per node, offsets has count + 1 entries, so offsets[i + 1] in the next
    // loop stays in range. That loop demands an empty term range for each split node.
    if (ll.intercepts.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (!nodes[i].is_leaf() && ll.offsets[i] != ll.offsets[i + 1]) return false;
    for (std::uint32_t f : ll.features)
      if (f >= n_features) return false;
  }
  // 6. Leaf vectors.
  if (size_leaf_vector >= 2) {
    // Dividing first keeps the product on the next line from wrapping around and matching the
    // array length by accident.
    if (count > std::numeric_limits<std::size_t>::max() / size_leaf_vector) return false;
    if (count * size_leaf_vector != leaf_vectors.size()) return false;
    for (float v : leaf_vectors)
      if (!finite_f32(v)) return false;
  }
  // 7. Leaf kind.
  if (size_leaf_vector == 0 && !leaf_vectors.empty()) return false;
  if (size_leaf_vector == 1) return false;
  if (size_leaf_vector >= 2 && linear) return false;
  // 8. Shape: one tree rooted at node 0, walked with an explicit stack since a
  // loaded tree's depth is unbounded.
  std::vector<bool> visited(count, false);
  std::vector<std::size_t> stack;
  stack.push_back(0);
  visited[0] = true;
  std::size_t reached = 1;
  while (!stack.empty()) {
    const Node& nd = nodes[stack.back()];
    stack.pop_back();
    if (nd.left == -1 && nd.right == -1) continue;
    for (const std::int32_t c : {nd.left, nd.right}) {
      const auto u = static_cast<std::size_t>(c);
      // A second visit means that two links share a child or that there is a cycle. As no node is
      // pushed twice, the loop ends after at most count pops.
      if (visited[u]) return false;
      visited[u] = true;
      ++reached;
      stack.push_back(u);
    }
  }
  // Fails when some node hangs off no link from the root: 5 stored nodes with only 3 reached is
  // not one tree.
  return reached == count;
}

void RegTree::scale_leaves(float factor) {
  const std::size_t s = size_leaf_vector;
  if (s >= 2) TARNVELDE_ASSERT(leaf_vectors.size() >= nodes.size() * s, "leaf vectors too short");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& nd = nodes[i];
    // Split nodes keep their leaf_value and their leaf-vector slots unscaled. The linear arrays
    // further down are scaled whole, without a look at the node kind.
    if (!nd.is_leaf()) continue;
    nd.leaf_value = nd.leaf_value * factor;
    if (s >= 2)
      for (std::size_t k = i * s; k < (i + 1) * s; ++k) leaf_vectors[k] = leaf_vectors[k] * factor;
  }
  if (linear) {
    const double f = static_cast<double>(factor);
    for (double& v : linear->intercepts) v = v * f;
    for (double& v : linear->coeffs) v = v * f;
  }
}

// Works bottom-up on scalar leaf values; leaf vectors and linear models are not read.
double RegTree::node_mean(std::size_t node) const {
  error::check_index(node, nodes.size());
  // Post-order walk with an explicit stack: a frame is entered (children
  // pushed, left processed first) and later finished from the two child
  // means on the value stack.
  struct Frame {
    std::size_t id;
    bool finish;
  };
  std::vector<Frame> stack;
  std::vector<double> means;
  stack.push_back({node, false});
  std::size_t entered = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Node& nd = nodes[f.id];
    if (!f.finish) {
      // Each node of a tree is entered once; more entries mean a cycle.
      TARNVELDE_ASSERT(++entered <= nodes.size(), "tree nodes do not form a tree");
      if (nd.is_leaf()) {
        means.push_back(static_cast<double>(nd.leaf_value));
        continue;
      }
      const std::size_t l = child(nodes, nd.left);
      const std::size_t r = child(nodes, nd.right);
      // The finishing frame lies beneath both children, so it is popped only once their means are
      // on the value stack. Left is processed first, which leaves the right mean on top, to be
      // taken off first.
      stack.push_back({f.id, true});
      stack.push_back({r, false});
      stack.push_back({l, false});
      continue;
    }
    const double mr = means.back();
    means.pop_back();
    const double ml = means.back();
    means.pop_back();
    const double h = static_cast<double>(nd.sum_hess);
    double m;
    if (nd.sum_hess == 0.0f) {
      // With no cover to weigh by, the plain average avoids a division by zero.
      m = (ml + mr) * 0.5;
    } else {
      const double hl = static_cast<double>(nodes[static_cast<std::size_t>(nd.left)].sum_hess);
      const double hr = static_cast<double>(nodes[static_cast<std::size_t>(nd.right)].sum_hess);
      const double a = ml * hl;
      const double b = mr * hr;
      // The divisor is the node's own stored cover, not the sum of the children's. Left mean 2
      // with cover 3, right mean 4 with cover 1 and node cover 4 give (6 + 4) / 4 = 2.5.
      m = (a + b) / h;
    }
    means.push_back(m);
  }
  return means.back();
}

// Works top-down, unlike node_mean: the weight is shared out on the way to the leaves, so vector
// outputs need no temporary per node. Results are added to what acc already holds.
void RegTree::add_node_mean(std::size_t node, double weight, std::span<double> acc) const {
  error::check_index(node, nodes.size());
  const std::size_t s = size_leaf_vector;
  struct Frame {
    std::size_t id;
    double weight;
  };
  std::vector<Frame> stack;
  stack.push_back({node, weight});
  std::size_t entered = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    TARNVELDE_ASSERT(++entered <= nodes.size(), "tree nodes do not form a tree");
    const Node& nd = nodes[f.id];
    if (nd.is_leaf()) {
      if (s < 2) {
        if (!acc.empty()) acc[0] += static_cast<double>(nd.leaf_value) * f.weight;
      } else {
        // An acc shorter than the leaf vector receives only the first outputs.
        const std::size_t n = std::min(s, acc.size());
        TARNVELDE_ASSERT((f.id + 1) * s <= leaf_vectors.size(), "leaf vector outside its array");
        const float* v = leaf_vectors.data() + f.id * s;
        for (std::size_t k = 0; k < n; ++k) acc[k] += static_cast<double>(v[k]) * f.weight;
      }
      continue;
    }
    const std::size_t l = child(nodes, nd.left);
    const std::size_t r = child(nodes, nd.right);
    double wl, wr;
    if (nd.sum_hess == 0.0f) {
      wl = f.weight * 0.5;
      wr = f.weight * 0.5;
    } else {
      const double h = static_cast<double>(nd.sum_hess);
      // Each child takes its share of the cover: weight 1 at a node of cover 4 with children of
      // cover 3 and 1 passes on 0.75 and 0.25.
      wl = (f.weight * static_cast<double>(nodes[l].sum_hess)) / h;
      wr = (f.weight * static_cast<double>(nodes[r].sum_hess)) / h;
    }
    // Right pushed first so the left subtree is accumulated first.
    stack.push_back({r, wr});
    stack.push_back({l, wl});
  }
}

void RegTree::graft_subtree(std::size_t target, const RegTree& source, std::size_t source_node,
                            float factor) {
  struct Pair {
    std::size_t target;
    std::size_t source;
  };
  std::vector<Pair> stack;
  stack.push_back({target, source_node});
  std::size_t entered = 0;
  while (!stack.empty()) {
    const Pair p = stack.back();
    stack.pop_back();
    error::check_index(p.source, source.nodes.size());
    error::check_index(p.target, nodes.size());
    TARNVELDE_ASSERT(++entered <= source.nodes.size(), "source nodes do not form a tree");
    // A copy: expanding may reallocate the array when source is this tree.
    const Node src = source.nodes[p.source];
    // The cover is set here for every grafted node, which is why the expansion below can pass
    // zeros: each child's real values are filled in when its own pair is popped.
    nodes[p.target].sum_hess = src.sum_hess;
    if (src.is_leaf()) {
      nodes[p.target].leaf_value = factor * src.leaf_value;
      continue;
    }
    const std::size_t sl = child(source.nodes, src.left);
    const std::size_t sr = child(source.nodes, src.right);
    const auto [l, r] = expand_node(
        p.target, SplitRule::numeric(src.split_feature, src.split_cond, src.default_left), 0.0f,
        0.0f, 0.0f, 0.0f);
    // Indexed afresh because expand_node may have moved the array.
    nodes[p.target].split_gain = src.split_gain;
    // Pre-order: the whole left subtree is grafted before the right one.
    stack.push_back({r, sr});
    // This order fixes the new ids: if l and r are 3 and 4 and both are splits, the children of 3
    // become 5 and 6, and those of 4 follow the whole left subtree.
    stack.push_back({l, sl});
  }
}

bool tree_deeper_than(const RegTree& tree, std::size_t limit) {
  if (tree.nodes.empty()) return false;
  struct Frame {
    std::size_t id;
    std::size_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({0, 0});
  std::size_t entered = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    TARNVELDE_ASSERT(++entered <= tree.nodes.size(), "tree nodes do not form a tree");
    const Node& nd = tree.nodes[f.id];
    if (nd.is_leaf()) continue;
    // A split at depth `limit` has children at limit + 1, so finding one settles the answer. With
    // limit 0, a lone root leaf gives false and a root split gives true.
    if (f.depth >= limit) return true;
    stack.push_back({child(tree.nodes, nd.right), f.depth + 1});
    stack.push_back({child(tree.nodes, nd.left), f.depth + 1});
  }
  return false;
}

}  // namespace tarnvelde::tree
