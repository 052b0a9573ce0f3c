// Prediction of a compact model. The usual route unpacks the trees once
// (model/compact/expand.hpp) and hands them to the Booster's row-block
// driver and block kernels; the margin rules of the compact model (start
// margins, per-round factors, the weighted leaf rounded to f32 then added,
// the base margin of a shrunk model added last) are kept around it.
//
// The packed route, for models the unpacking refuses: every row walks every
// tree in tree order, one node decoded per step, the weighted leaf value
// added to the row's margin of the tree's output (the product rounded to
// f32, then the sum). Rows go in groups of 64 that walk each tree in
// lockstep (model/compact/walk.hpp), tree by tree, so that a tree's bits stay
// in cache while the group walks it; each row still sees its trees in order,
// so any grouping or split of the rows gives the same bits.

#include <algorithm>
#include <cmath>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "model/compact/bit_reader.hpp"
#include "model/compact/compact_model.hpp"
#include "model/compact/expand.hpp"
#include "model/compact/walk.hpp"
#include "model/row_blocks.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "tree/compact/row_block.hpp"

namespace tarnvelde::model::compact {

namespace {

// Rows walked together, loaded in blocks smaller than a lane group so that
// the row loader keeps every loaded row row-major.
constexpr std::size_t kGroupRows = 64;
constexpr std::size_t kBlockRows = 8;
// Row ranges run in parallel, halved while each half keeps this many rows.
constexpr std::size_t kMinSplitRows = 256;

}  // namespace

const tree::compact::CompactForest* CompactModel::unpacked_forest() const {
  const std::optional<tree::compact::CompactForest>& f = unpacked_.get_or_init([&] { return expand_forest(*this); });
  return f ? &*f : nullptr;
}

void CompactModel::predict_block(std::size_t first, std::size_t count, std::span<float> margins,
                                 const data::RowSource& rows) const {
  const std::size_t k = num_outputs();
  const std::size_t npt = static_cast<std::size_t>(metadata_.num_parallel_tree);
  const std::size_t per_iteration = k * npt;
  const Shrinkage* shrinkage = metadata_.shrinkage ? &*metadata_.shrinkage : nullptr;
  const float* weights = (!shrinkage && tree_weights_) ? tree_weights_->data() : nullptr;

  walk::Tables w;
  w.buffer = buffer_.data();
  w.slots = slots_.data();
  w.split_values = split_values_.data();
  w.dictionaries = dictionaries_.data();
  w.slot_bits = widths_.feature_slot;
  w.index_bits = widths_.dictionary_index;
  w.leaf_bits = widths_.leaf_index;
  w.default_bits = widths_.default_bit;
  w.default_fixed = mode_ == DefaultDirectionMode::AllLeft ? 1 : 0;
  w.any_categorical = std::ranges::any_of(slots_, [](const Slot& s) { return s.categorical; });
  w.table = split_table_.empty() ? nullptr : split_table_.data();
  // Without used features every tree is one leaf: no split to read.
  const bool lockstep = !slots_.empty();
  const bool vector_walk = w.table && simd::cpu_has_avx2_fma();
  const std::size_t stride = n_features_;

  std::vector<tree::compact::RowBlock> blocks;
  blocks.reserve(kGroupRows / kBlockRows);
  for (std::size_t b = 0; b < kGroupRows / kBlockRows; ++b) blocks.push_back(tree::compact::RowBlock::for_dense_rows(rows));
  const float* row_values[kGroupRows];
  std::uint32_t leaves[kGroupRows];

  for (std::size_t g = 0; g < count; g += kGroupRows) {
    const std::size_t n = std::min(kGroupRows, count - g);
    for (std::size_t b = 0; b * kBlockRows < n; ++b) {
      const std::size_t lo = b * kBlockRows;
      const std::size_t m = std::min(kBlockRows, n - lo);
      blocks[b].load(first + g + lo, m);
      for (std::size_t r = 0; r < m; ++r) row_values[lo + r] = blocks[b].dense_row(r)->data();
    }
    // The vector walk reads each block's rows at a fixed stride.
    bool strided = vector_walk && n == kGroupRows;
    for (std::size_t r = 0; strided && r < kGroupRows; ++r) {
      strided = row_values[r] == row_values[r - r % kBlockRows] + (r % kBlockRows) * stride;
    }
    const float* block_rows[kGroupRows / kBlockRows];
    for (std::size_t b = 0; b < kGroupRows / kBlockRows; ++b) block_rows[b] = row_values[b * kBlockRows];
    float* group_margins = margins.data() + g * k;
    std::size_t output = 0;
    for (std::size_t t = 0; t < trees_.size(); ++t) {
      if (t % per_iteration == 0) {
        output = 0;
        if (shrinkage) rescale_margins(std::span<float>(group_margins, n * k), shrinkage->factors[t / per_iteration]);
      } else if (t % npt == 0) {
        ++output;
      }
      const CompactTreeEntry& tree = trees_[t];
      if (strided && walk::walk_rows_avx2(w, tree, block_rows, kGroupRows / kBlockRows, stride, leaves)) {
        // done
      } else if (lockstep && walk::fits_one_load(w, tree)) {
        if (w.table) {
          walk::walk_group_table<kGroupRows>(w, tree, row_values, n, leaves);
        } else if (w.any_categorical) {
          walk::walk_group<kGroupRows, true>(w, tree, row_values, n, leaves);
        } else {
          walk::walk_group<kGroupRows, false>(w, tree, row_values, n, leaves);
        }
      } else {
        for (std::size_t r = 0; r < n; ++r) leaves[r] = walk::walk_one(w, tree, row_values[r]);
      }
      if (weights) {
        const float weight = weights[t];
        for (std::size_t r = 0; r < n; ++r) {
          const float product = weight * leaf_values_[leaves[r]];
          float& m = group_margins[r * k + output];
          m = m + product;
        }
      } else {
        for (std::size_t r = 0; r < n; ++r) {
          float& m = group_margins[r * k + output];
          m = m + leaf_values_[leaves[r]];
        }
      }
    }
  }
}

Result<CompactPredictions> CompactModel::predict_margins(const data::DMatrix& matrix,
                                                        const util::StopSignal& stop) const {
  const std::size_t n = matrix.n_rows();
  const std::size_t k = num_outputs();
  if (matrix.n_cols() != n_features_) {
    return fail(Error::dimension_mismatch("prediction feature count", n_features_, matrix.n_cols()));
  }
  const auto base_margin = matrix.base_margin();
  if (base_margin && base_margin->size() != n && base_margin->size() != data::detail::alloc_product(n, k)) {
    return fail(Error::dimension_mismatch("prediction base_margin length", n * k, base_margin->size()));
  }

  CompactPredictions out;
  out.n_rows = n;
  out.width = k;
  const Shrinkage* shrinkage = metadata_.shrinkage ? &*metadata_.shrinkage : nullptr;
  if (!shrinkage) {
    out.values = data::initial_margins(base_scores_, matrix);
  } else if (!base_margin) {
    out.values = data::initial_margins(shrinkage->base_score, matrix);
  } else {
    out.values = data::detail::alloc_vector<float>(data::detail::alloc_product(n, k), 0.0f);
  }

  const data::RowSource rows = data::RowSource::of(matrix);
  const tree::compact::CompactForest* forest = n > 0 ? unpacked_forest() : nullptr;
  if (forest) {
    ForestRounds rounds;
    rounds.n_outputs = k;
    rounds.trees_per_output = static_cast<std::size_t>(metadata_.num_parallel_tree);
    if (shrinkage) {
      rounds.factors = shrinkage->factors;
    } else if (tree_weights_) {
      rounds.weights = *tree_weights_;
    }
    predict_forest_row_blocks(*forest, rounds, rows, out.values, stop);
  } else {
    const auto body = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t a = lo; a < hi && !stop.requested(); a += kMinSplitRows) {
        const std::size_t m = std::min(hi - a, kMinSplitRows);
        predict_block(a, m, std::span<float>(out.values).subspan(a * k, m * k), rows);
      }
    };
    if (n < 2 * kMinSplitRows || pool::current_num_threads() <= 1) {
      if (n > 0) body(0, n);
    } else {
      pool::for_range(0, n, kMinSplitRows, body);
    }
  }
  if (stop.requested()) return fail(util::stopped_error());

  if (shrinkage && base_margin) {
    // The base margin joins after the last round, never rescaled.
    const std::vector<float> base = data::initial_margins(shrinkage->base_score, matrix);
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = out.values[i] + base[i];
  }
  return out;
}

Result<CompactPredictions> CompactModel::predict(const data::DMatrix& matrix, const util::StopSignal& stop) const {
  auto margins = predict_margins(matrix, stop);
  if (!margins) return fail(std::move(margins.error()));
  const objective::OutputTransform transform = objective::OutputTransform::build(
      metadata_.objective, static_cast<std::size_t>(metadata_.n_targets), metadata_.params.max_delta_step);
  const std::size_t width = transform.apply(margins->values, margins->width);
  margins->values.resize(margins->n_rows * width);
  margins->width = width;
  return margins;
}

}  // namespace tarnvelde::model::compact
