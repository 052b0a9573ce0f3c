#pragma once
// Binned test data shared by the histogram tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "objective/gradient.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::testing::hist {

// A binned index of random values; each cell is missing with probability
// `missing_rate`. Integer values in [0, levels) keep the bin count bounded.
inline data::BinnedIndex random_index(std::size_t rows, std::size_t cols, std::uint64_t max_bin,
                                      double missing_rate, std::uint64_t seed,
                                      std::uint32_t levels = 1000,
                                      data::RowIdForm form = data::RowIdForm::Global) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  for (auto& x : v) {
    x = g.next_f64() < missing_rate ? std::numeric_limits<float>::quiet_NaN()
                                    : static_cast<float>(g.next_u64() % levels);
  }
  auto m = data::DMatrix::from_dense(v, rows, cols, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(m.has_value());
  auto cuts = data::QuantileCuts::build(*m, max_bin);
  EXPECT_TRUE(cuts.has_value());
  return data::BinnedIndex::build(*m, std::move(*cuts), form);
}

inline std::vector<objective::GradientPair> random_gradients(std::size_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<objective::GradientPair> out(n);
  for (auto& p : out) {
    p.grad = static_cast<float>(g.next_f64() * 2.0 - 1.0);
    p.hess = static_cast<float>(g.next_f64() + 0.01);
  }
  return out;
}

inline std::vector<std::uint32_t> iota_rows(std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint32_t> r;
  for (std::uint32_t i = first; i < end; ++i) r.push_back(i);
  return r;
}

// A random subset of [0, n) in a shuffled order, about `fraction` of them.
inline std::vector<std::uint32_t> random_rows(std::uint32_t n, double fraction,
                                              std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<std::uint32_t> r;
  for (std::uint32_t i = 0; i < n; ++i)
    if (g.next_f64() < fraction) r.push_back(i);
  g.shuffle(std::span<std::uint32_t>(r));
  return r;
}

// Entries of row r of the row-major bins.
template <class F>
void for_each_entry(const data::BinnedIndex& b, std::uint32_t r, F&& f) {
  const std::uint64_t lo = b.all_rows_full ? r * b.n_features : b.row_offsets[r];
  const std::uint64_t hi = b.all_rows_full ? lo + b.n_features : b.row_offsets[r + 1];
  for (std::uint64_t i = lo; i < hi; ++i) f(b.bins[i]);
}

}  // namespace tarnvelde::testing::hist
