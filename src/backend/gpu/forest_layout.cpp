/*
 * Prepares the host arrays that are uploaded for GPU prediction. check_forest_model is the gate to
 * pass first; lay_out_forest then copies the compact forest's nodes and leaf vectors, multiplies
 * tree weights into the copies, and writes one record per tree. The model's own forest stays
 * unweighted because the scaling touches the copies alone.
 */
#include "backend/gpu/forest_layout.hpp"

#include <bit>
#include <cstddef>

#include "error/internal.hpp"
#include "model/model.hpp"

namespace tarnvelde::backend::gpu {

namespace {

using tree::compact::CompactForest;
using tree::compact::CompactNode;

// Multiplies the leaves of tree t (nodes [begin, end)) by w in place.
void weigh_tree_leaves(std::vector<CompactNode>& nodes, std::vector<float>& leaf_vectors, std::size_t begin,
                       std::size_t end, bool vector, std::size_t k, float w) {
  for (std::size_t j = begin; j < end; ++j) {
    CompactNode& node = nodes[j];
    // A node whose z is its own index is a leaf, the same test that ends the kernel's walk. Split
    // nodes must be skipped because their w holds flags and a category end, not a value.
    if (node.z != j) continue;
    if (!vector) {
      // A scalar leaf keeps its value as float bits in w, so 3.0 under weight 0.5 is stored back
      // as the bits of 1.5.
      const float product = std::bit_cast<float>(node.w) * w;
      node.w = std::bit_cast<std::uint32_t>(product);
      continue;
    }
    // For a vector leaf w is an offset, so the node stays unchanged and the k values it points to
    // are scaled. Each leaf needs its own range, as a shared one would be scaled more than once.
    const std::size_t offset = node.w;
    TARNVELDE_ASSERT(offset + k <= leaf_vectors.size(), "leaf vector outside the forest's leaf values");
    for (std::size_t i = 0; i < k; ++i) leaf_vectors[offset + i] = leaf_vectors[offset + i] * w;
  }
}

}  // namespace

Status check_forest_model(const model::BoostedModel& model) {
  if (model.linear) {
    return fail(Error::incompatible_model("model", "gblinear models predict from their linear weights, not the tree forest"));
  }
  for (const tree::RegTree& t : model.trees()) {
    if (t.linear) {
      return fail(Error::incompatible_model(
          "model", "`linear_tree` models predict through per-leaf linear models, which the GPU forest does not hold"));
    }
  }
  return {};
}

ForestLayout lay_out_forest(const model::BoostedModel& model) {
  const CompactForest& forest = model.compact_forest();
  ForestLayout out;
  out.nodes = forest.nodes;
  out.leaf_vectors = forest.leaf_vectors;
  const std::size_t n_trees = forest.n_trees();
  // Both loops below index the model's trees by compact tree number, so this must hold before
  // either runs.
  TARNVELDE_ASSERT(n_trees <= model.trees().size(), "the compact forest lists more trees than the model");
  const std::size_t k = static_cast<std::size_t>(model.n_outputs);

  if (model.tree_weights) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      const float w = model.tree_weight(t);
      // A weight of exactly 1 leaves the stored bits untouched.
      if (w == 1.0f) continue;  // NaN weighs too
      const std::size_t begin = forest.trees[t].root;
      // A tree's nodes end where the next root begins, so roots must ascend. With roots 0 and 7
      // and 12 nodes in all, tree 0 covers nodes 0 to 6 and tree 1 covers 7 to 11.
      const std::size_t end = t + 1 < n_trees ? forest.trees[t + 1].root : out.nodes.size();
      TARNVELDE_ASSERT(begin <= end && end <= out.nodes.size(), "tree roots outside the forest's nodes");
      const bool vector = model.trees()[t].size_leaf_vector > 1;
      weigh_tree_leaves(out.nodes, out.leaf_vectors, begin, end, vector, k, w);
    }
  }

  const bool vector_model = model.has_vector_leaves();
  out.trees.reserve(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    PTree p;
    p.root = forest.trees[t].root;
    // The kernel ignores this field for trees whose vector flag is set, so 0 is just a filler
    // there.
    p.output = vector_model ? 0u : static_cast<std::uint32_t>(model.output_of_tree(t));
    p.vector = model.trees()[t].size_leaf_vector >= 2 ? 1u : 0u;
    out.trees.push_back(p);
  }
  return out;
}

}  // namespace tarnvelde::backend::gpu
