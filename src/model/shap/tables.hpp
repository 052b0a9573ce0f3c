#pragma once
// The per-tree SHAP tables of one contributions or interactions request:
// flat node records whose cover fractions are divided out once, and the bias
// column (the expected value of each output's trees).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::model::shap {

// One tree node, same index as in its RegTree. The first child receives a
// present value below the condition of a numeric split or a category outside
// the set of a categorical split: a row takes it exactly when
// (categorical XOR goes-left).
struct ShapNode {
  std::uint32_t feature = 0;
  float condition = 0.0f;
  std::uint32_t category_begin = 0;
  std::uint32_t category_end = 0;
  std::int32_t first_child = -1;   // -1 for a leaf
  std::int32_t second_child = -1;
  float first_fraction = 0.0f;     // cover share of the first child
  float second_fraction = 0.0f;
  float leaf_value = 0.0f;         // the leaf's value for the table's output
  std::uint8_t default_left = 0;
  std::uint8_t categorical = 0;
};

struct TreeShapTable {
  std::vector<ShapNode> nodes;
  std::vector<std::uint32_t> categories;
  std::vector<std::uint32_t> features;  // split features, ascending, distinct
};

struct ShapTables {
  std::vector<TreeShapTable> tables;
  std::vector<float> weights;                           // one per table
  std::vector<float> bias;                              // one per output
  std::vector<std::vector<std::size_t>> per_output;     // table indices by output

  // Appends the table for output `output`; the bias accumulator receives
  // mean x weight (f64 multiply, then add).
  void push_table(TreeShapTable table, std::size_t output, double mean, float weight,
                  std::span<double> bias_acc);
};

// The tables of `trees` (a prefix of the model's trees) and the f32 bias.
// Fails with "model format error: QuadratureTreeSHAP is undefined for trees
// with negative node cover" when a split node or one of its children has a
// negative or NaN cover.
Result<ShapTables> prepare_tree_shap(const BoostedModel& model, std::span<const tree::RegTree> trees,
                                     std::size_t n_outputs);

}  // namespace tarnvelde::model::shap
