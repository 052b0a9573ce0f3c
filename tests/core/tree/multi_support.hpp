/*
 * Builds the inputs that the vector-leaf tests share and turns a builder's output into comparable
 * text. Values become a matrix, then cuts, then a binned index, and Data keeps the matrix and
 * index together. Random matrices and gradients come from seeded generators, so a test sees the
 * same input on each run.
 */
#pragma once
// Small matrices, gradients and whole-result descriptions shared by the
// vector-leaf builder tests.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "objective/gradient.hpp"
#include "rng/rng.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/sampler.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::testing::multi {

using objective::GradientPair;
using tree::builder::multi::MultiGradients;
using tree::builder::multi::MultiTreeBuilder;

using ::tarnvelde::testing::kNaN;

// A matrix kept beside its binned index, so trees can be walked over it.
struct Data {
  data::DMatrix matrix;
  data::BinnedIndex index;
};

// Row-major values (NaN missing); `categorical` lists categorical columns.
inline Data make_data(const std::vector<float>& values, std::size_t rows, std::size_t cols,
                      std::vector<std::size_t> categorical = {}, std::uint64_t max_bin = 256) {
  // EXPECT is used because gtest's ASSERT macros work only in functions that return void.
  auto m = data::DMatrix::from_dense(values, rows, cols, kNaN);
  EXPECT_TRUE(m.has_value());
  if (!categorical.empty()) {
    std::vector<std::uint8_t> types(cols, 0);
    for (std::size_t c : categorical) types[c] = data::kCategoricalFeature;
    // Feature types go in before the cuts are built, because the cuts are computed from the matrix
    // as it stands then.
    m = data::DMatrix::set_feature_types(std::move(*m), types);
    EXPECT_TRUE(m.has_value());
  }
  auto cuts = data::QuantileCuts::build(*m, max_bin);
  EXPECT_TRUE(cuts.has_value());
  data::BinnedIndex index = data::BinnedIndex::build(*m, std::move(*cuts));
  return Data{std::move(*m), std::move(index)};
}

// Integer values in [0, levels), each missing with probability `missing`.
inline Data random_data(std::size_t rows, std::size_t cols, double missing, std::uint64_t seed,
                        std::uint32_t levels = 50) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  // A missing cell uses one draw and a present cell two, so changing the missing rate also changes
  // the values that follow, even with the same seed.
  for (float& x : v)
    x = g.next_f64() < missing ? kNaN : static_cast<float>(g.next_u64() % levels);
  return make_data(v, rows, cols);
}

inline std::vector<GradientPair> random_pairs(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<GradientPair> out(n);
  for (auto& p : out) {
    p.grad = static_cast<float>(g.next_f64() * 2.0 - 1.0);
    // The added 0.05 keeps hessians above zero, so no row is without weight.
    p.hess = static_cast<float>(g.next_f64() + 0.05);
  }
  return out;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

// Pairs are row-major: output k of row r is at r * width + k, so the span needs rows * width
// entries.
inline MultiGradients split_only(std::span<const GradientPair> pairs, std::uint64_t width) {
  return MultiGradients{pairs, width, std::nullopt, width};
}

inline tree::ColumnSampler full_sampler(std::size_t n_features) {
  return tree::ColumnSampler(n_features, std::nullopt, 1.0, 1.0, 1.0, 7);
}

// Every field of every node, the categories, the leaf vectors (floats by
// their bits) and the leaf row lists, for comparing whole results.
inline std::string describe(const MultiTreeBuilder::Output& out) {
  const tree::RegTree& t = out.first;
  std::ostringstream s;
  for (const tree::Node& n : t.nodes) {
    // Printing floats as integers keeps each bit, whereas default stream output rounds to six
    // digits and could hide a small difference.
    s << n.split_feature << ' ' << std::bit_cast<std::uint32_t>(n.split_cond) << ' '
      << n.default_left << ' ' << n.left << ' ' << n.right << ' '
      << std::bit_cast<std::uint32_t>(n.leaf_value) << ' '
      << std::bit_cast<std::uint32_t>(n.sum_hess) << ' '
      << std::bit_cast<std::uint32_t>(n.split_gain) << ' ' << n.is_categorical << ' '
      << n.cat_begin << ' ' << n.cat_end << '\n';
  }
  s << "categories";
  for (std::uint32_t c : t.categories) s << ' ' << c;
  s << "\nvectors " << t.size_leaf_vector;
  for (float v : t.leaf_vectors) s << ' ' << std::bit_cast<std::uint32_t>(v);
  for (const auto& l : out.second) {
    s << "\nleaf " << l.node_id << ':';
    // Rows are written in stored order, so two leaves with the same rows in a different order give
    // different text.
    for (std::uint32_t r : l.rows) s << ' ' << r;
  }
  return s.str();
}

}  // namespace tarnvelde::testing::multi
