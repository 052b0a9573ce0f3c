#pragma once
// Random trees and models for the prediction tests, and a reference
// prediction that walks each row through the RegTrees one tree at a time.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "model/model.hpp"
#include "rng/rng.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::testing {

// Values of features and thresholds come from one small grid, so rows often
// hold a value equal to a threshold.
inline float grid_value(rng::Rng& g) { return static_cast<float>(static_cast<int>(g.below(17)) - 8) * 0.5f; }

struct TreeShape {
  std::uint32_t depth = 6;            // the deepest leaf (reached along the left spine)
  std::uint32_t n_features = 8;
  double expand = 0.6;                // chance that a node above `depth` splits
  double categorical = 0.0;           // chance that a split is categorical
  std::size_t vector_size = 0;        // leaf vectors of this size (0: scalar)
  bool linear = false;                // linear leaves
  bool oblivious = false;             // every level shares one split; complete tree
};

inline tree::RegTree random_tree(rng::Rng& g, const TreeShape& s) {
  tree::RegTree t = tree::RegTree::single_leaf(1.0f, s.vector_size);
  struct Open {
    std::size_t node;
    std::uint32_t depth;
    bool spine;
  };
  std::vector<Open> level{{0, 0, true}};
  while (!level.empty()) {
    std::vector<Open> next;
    const std::uint32_t shared_feature = static_cast<std::uint32_t>(g.below(s.n_features));
    const float shared_threshold = grid_value(g);
    const bool shared_left = g.below(2) == 0;
    for (const Open& o : level) {
      if (o.depth >= s.depth) continue;
      const bool split = s.oblivious || o.spine || o.depth < 2 || g.next_f64() < s.expand;
      if (!split) continue;
      tree::SplitRule rule = tree::SplitRule::numeric(shared_feature, shared_threshold, shared_left);
      if (!s.oblivious) {
        const std::uint32_t f = static_cast<std::uint32_t>(g.below(s.n_features));
        if (g.next_f64() < s.categorical) {
          std::vector<std::uint32_t> cats;
          for (std::uint32_t c = 0; c < 6; ++c)
            if (g.below(2)) cats.push_back(c);
          if (cats.empty()) cats.push_back(1);
          rule = tree::SplitRule::categorical(f, cats, g.below(2) == 0);
        } else {
          rule = tree::SplitRule::numeric(f, grid_value(g), g.below(2) == 0);
        }
      }
      const float lv = static_cast<float>(g.next_f64() - 0.5);
      const float rv = static_cast<float>(g.next_f64() - 0.5);
      const auto [l, r] = t.expand_node(o.node, rule, lv, 1.0f, rv, 1.0f);
      t.nodes[o.node].sum_hess = 2.0f;
      next.push_back({l, o.depth + 1, o.spine});
      next.push_back({r, o.depth + 1, false});
    }
    level = std::move(next);
  }
  if (s.vector_size >= 2) {
    for (float& v : t.leaf_vectors) v = static_cast<float>(g.next_f64() - 0.5);
  }
  if (s.linear) {
    tree::LinearLeaves ll;
    ll.offsets.push_back(0);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      ll.intercepts.push_back(t.nodes[i].leaf_value * 0.5);
      if (t.nodes[i].is_leaf() && g.below(3) != 0) {
        const std::size_t terms = 1 + g.below(2);
        for (std::size_t k = 0; k < terms; ++k) {
          ll.features.push_back(static_cast<std::uint32_t>(g.below(s.n_features)));
          ll.coeffs.push_back(g.next_f64() - 0.5);
        }
      }
      ll.offsets.push_back(static_cast<std::uint32_t>(ll.features.size()));
    }
    t.linear = std::move(ll);
  }
  return t;
}

// Dense rows on the grid, a share of them NaN (missing).
inline std::vector<float> random_rows(rng::Rng& g, std::size_t n_rows, std::size_t n_cols,
                                      double missing = 0.1) {
  std::vector<float> v(n_rows * n_cols);
  for (float& x : v) {
    x = g.next_f64() < missing ? std::numeric_limits<float>::quiet_NaN() : grid_value(g);
  }
  return v;
}

// Margins of `rows` (n x n_features, NaN missing) from `start` (n x K) plus
// trees [t0, t1), each tree walked alone through its RegTree and weighted by
// weight_of(t), added in tree order.
template <class WeightOf>
std::vector<float> reference_margins(const model::BoostedModel& m, std::span<const float> rows,
                                     std::vector<float> start, std::size_t t0, std::size_t t1,
                                     WeightOf&& weight_of) {
  const std::size_t k = m.n_outputs;
  const std::size_t f = m.n_features;
  const std::size_t n = rows.size() / f;
  for (std::size_t r = 0; r < n; ++r) {
    std::span<const float> row = rows.subspan(r * f, f);
    float* out = start.data() + r * k;
    for (std::size_t t = t0; t < t1; ++t) {
      const tree::RegTree& tr = m.trees()[t];
      const float w = weight_of(t);
      if (tr.size_leaf_vector >= 2) {
        const std::size_t leaf = tr.leaf_of_values(row);
        for (std::size_t j = 0; j < k; ++j) {
          const float p = w * tr.leaf_vectors[leaf * tr.size_leaf_vector + j];
          out[j] = out[j] + p;
        }
      } else {
        const std::size_t g = m.output_of_tree(t);
        const float p = w * tr.predict_values(row);
        out[g] = out[g] + p;
      }
    }
  }
  return start;
}

inline std::vector<float> repeat_base(const model::BoostedModel& m, std::size_t n) {
  std::vector<float> out;
  for (std::size_t r = 0; r < n; ++r) out.insert(out.end(), m.base_score.begin(), m.base_score.end());
  return out;
}

}  // namespace tarnvelde::testing
