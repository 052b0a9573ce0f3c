#pragma once
// The host side of the GPU forest: the model checks that come before any
// upload, and the words the `forest_predict` kernel reads. Nodes are the
// CompactForest's (tree/compact/layout.hpp), unchanged except that leaves of
// trees whose DART weight is not exactly 1.0 carry value x weight (one f32
// product), so the kernel adds one value per tree and multiplies nothing.

#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::backend::gpu {

// One tree as the kernel sees it, 16 bytes.
struct PTree {
  std::uint32_t root = 0;    // index of the root in the node words
  std::uint32_t output = 0;  // the output a scalar leaf adds to
  std::uint32_t vector = 0;  // 1: the leaves add a whole vector of n_outputs values
  std::uint32_t pad = 0;

  friend bool operator==(const PTree&, const PTree&) = default;
};
static_assert(sizeof(PTree) == 16);

struct ForestLayout {
  std::vector<tree::compact::CompactNode> nodes;
  std::vector<float> leaf_vectors;
  std::vector<PTree> trees;
};

// The refusals of models the forest cannot predict: gblinear (even with
// trees), then any tree with linear leaves; IncompatibleModel for "model".
Status check_forest_model(const model::BoostedModel& model);

// The node words, weighted leaf vectors and tree records of the model's
// CompactForest (built on first use).
ForestLayout lay_out_forest(const model::BoostedModel& model);

}  // namespace tarnvelde::backend::gpu
