/*
 * Fits up to four tiny forests in-process on one synthetic table of 12 rows and 2 columns. Bit 0
 * of the variant adds a missing cell, and bit 1 switches on labels and the diffusion method
 * together. A variant whose matrix or fit fails is left out.
 */
#pragma once
// Small fitted forest models (flow and diffusion, with and without classes
// and missing values), the starting corpus of the forest-model readers.

#include <cmath>
#include <limits>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/forest/model.hpp"

namespace tarnvelde::fuzz {

inline std::vector<diffusion::forest::ForestModel> forest_seed_models() {
  using namespace diffusion::forest;
  std::vector<ForestModel> out;
  for (int variant = 0; variant < 4; ++variant) {
    std::vector<float> v;
    std::vector<float> labels;
    for (int r = 0; r < 12; ++r) {
      v.push_back(static_cast<float>(r % 5) - 1.5f);
      v.push_back(static_cast<float>(r % 3));
      labels.push_back(static_cast<float>(r % 2));
    }
    // Cells are pushed row by row, so index 3 is row 1 of the second column, the one declared
    // categorical below.
    if (variant & 1) v[3] = std::numeric_limits<float>::quiet_NaN();
    auto m = data::DMatrix::from_vec(std::move(v), 12, 2);
    if (!m) continue;
    if (variant & 2) m = data::DMatrix::set_labels(std::move(*m), labels, 1);
    ForestParams p;
    p.method = variant < 2 ? ForestMethod::flow() : ForestMethod::diffusion(0.1, 8.0);
    p.training.max_depth = 2;
    p.training.tree_method = config::TreeMethod::Hist;
    p.column_kinds = std::vector<ColumnKind>{ColumnKind::Integer, ColumnKind::Categorical};
    p.duplicate_k = 1;
    p.num_boost_round = 2;
    p.n_t = 2;
    auto fitted = ForestModel::fit(p, *m);
    if (fitted) out.push_back(std::move(*fitted));
  }
  return out;
}

}  // namespace tarnvelde::fuzz
