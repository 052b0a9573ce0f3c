#pragma once
// Small forest fits shared by the forest-model tests: a mixed table of 24
// rows (a continuous, an integer and a three-category column), fitted with
// few levels, copies and rounds so that every fit takes milliseconds.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "diffusion/forest/model.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::diffusion::forest::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

inline config::TrainingParams small_training() {
  config::TrainingParams p;
  p.max_depth = 2;
  p.lambda = 0.0;
  p.tree_method = config::TreeMethod::Hist;
  p.max_bin = 16;
  return p;
}

inline ForestParams small_params(ForestMethod method, std::uint64_t n_t = 3) {
  ForestParams p;
  p.method = method;
  p.training = small_training();
  p.column_kinds = std::vector<ColumnKind>{ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};
  p.duplicate_k = 2;
  p.num_boost_round = 3;
  p.n_t = n_t;
  p.seed = 7;
  return p;
}

// 24 rows x 3 columns; `missing_at` sets one cell missing (row * 3 + col).
inline std::vector<float> mixed_values(std::optional<std::size_t> missing_at = std::nullopt) {
  std::vector<float> v;
  for (int r = 0; r < 24; ++r) {
    v.push_back(static_cast<float>(r % 7) * 0.5f - 1.0f);
    v.push_back(static_cast<float>(r % 5));
    v.push_back(static_cast<float>(r % 3 == 0 ? 10 : (r % 3 == 1 ? 20 : 30)));
  }
  if (missing_at) v[*missing_at] = std::numeric_limits<float>::quiet_NaN();
  return v;
}

inline data::DMatrix matrix_of(std::vector<float> values, std::size_t n_cols,
                               std::optional<std::vector<float>> labels = std::nullopt) {
  const std::size_t n_rows = values.size() / n_cols;
  auto m = data::DMatrix::from_vec(std::move(values), n_rows, n_cols);
  if (labels) m = data::DMatrix::set_labels(std::move(*m), *labels, 1);
  return std::move(*m);
}

inline std::vector<float> two_class_labels() {
  std::vector<float> l;
  for (int r = 0; r < 24; ++r) l.push_back(r % 4 == 0 ? 1.0f : 2.0f);
  return l;
}

inline ForestModel fit_or_die(const ForestParams& p, const data::DMatrix& d) {
  auto m = ForestModel::fit(p, d);
  if (!m) throw std::runtime_error(m.error().to_string());
  return std::move(*m);
}

}  // namespace tarnvelde::diffusion::forest::testing
