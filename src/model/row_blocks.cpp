// Row-block prediction: the three weightings (tree weights, DART masks,
// shrunk rounds) over one generic walk. A range with linear leaves folds each
// row over the RegTrees; otherwise the CompactForest is walked, row by row
// below 16 rows and in parallel chunks of 16 to 128 rows from 16 rows on, with one
// RowBlock per task reused across its chunks.

#include "model/row_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "error/internal.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "tree/compact/kernels.hpp"
#include "tree/compact/row_block.hpp"
#include "tree/compact/walk.hpp"

namespace tarnvelde::model {

namespace {

using tree::compact::CompactForest;
using tree::compact::RowBlock;

// Rows per chunk of the compact walk: as many 16-row groups as keep the
// chunk's lane keys (128 bytes per group and column) within kChunkKeyBytes,
// at least one group and at most kChunkMaxRows rows. Every tree of the range
// walks the whole chunk, so its keys should stay in the core's own caches.
constexpr std::size_t kChunkMaxRows = 128;
constexpr std::size_t kChunkKeyBytes = 256 * 1024;

std::size_t chunk_rows(std::size_t n_cols) {
  const std::size_t group_bytes = tree::compact::kWordsPerFeature * sizeof(std::uint32_t) * (n_cols == 0 ? 1 : n_cols);
  const std::size_t groups =
      std::clamp<std::size_t>(kChunkKeyBytes / group_bytes, 1, kChunkMaxRows / tree::compact::kLanes);
  return groups * tree::compact::kLanes;
}

constexpr std::size_t kBlockSerialRows = 16;        // fewer rows: no task
constexpr std::size_t kBlockFoldSerialRows = 1023;  // linear leaves: serial up to this
constexpr std::size_t kBlockFoldPieceRows = 256;

// Round rescaling of shrunk models: before the first tree of round k the
// margins become f32(f64(m) x factors[k]), skipped at exactly 1.0.
struct RoundScale {
  std::span<const double> factors;
  std::size_t trees_per_round = 1;
};

double factor_of(const RoundScale& s, std::size_t round) {
  error::check_index(round, s.factors.size());
  return s.factors[round];
}

// Adds the leaf `leaf` of tree `t` with weight `w` to one row's margins.
inline void add_leaf(const CompactForest& forest, bool vector, std::size_t k, std::size_t group,
                     std::uint32_t leaf, float w, float* row_out) {
  const std::uint32_t payload = forest.nodes[leaf].w;
  if (!vector) {
    const float product = w * std::bit_cast<float>(payload);
    row_out[group] = row_out[group] + product;
    return;
  }
  TARNVELDE_ASSERT(static_cast<std::size_t>(payload) + k <= forest.leaf_vectors.size(),
                   "leaf vector outside the forest's leaf values");
  const float* lv = forest.leaf_vectors.data() + payload;
  for (std::size_t j = 0; j < k; ++j) {
    const float product = w * lv[j];
    row_out[j] = row_out[j] + product;
  }
}

// The compact walk of trees [start, end) of `forest` (k outputs; vector
// leaves, or scalar leaves adding to output output_of(t)) over every row of
// `rows`, adding weight_of(t) x leaf to `out`; with `scale`, margins are
// rescaled before the first tree of each round.
template <class OutputOf, class WeightOf>
void forest_route(const CompactForest& forest, bool vector, std::size_t k, const data::RowSource& rows,
                  std::span<float> out, std::size_t start, std::size_t end, OutputOf&& output_of,
                  WeightOf&& weight_of, const RoundScale* scale, const util::StopSignal& stop) {
  TARNVELDE_ASSERT(k > 0, "attempt to divide by zero");
  const std::size_t n = out.size() / k;
  if (start == end || n == 0) return;
  TARNVELDE_ASSERT(end <= forest.n_trees(), "assertion failed: trees.end <= self.trees.len()");

  if (n < kBlockSerialRows) {
    RowBlock block = RowBlock::for_rows(rows);
    block.load(0, n);
    for (std::size_t r = 0; r < n; ++r) {
      float* row_out = out.data() + r * k;
      auto emit = [&](std::size_t t, std::uint32_t leaf) {
        add_leaf(forest, vector, k, vector ? 0 : output_of(t), leaf, weight_of(t), row_out);
      };
      // Walks trees [a, b) of this row by whichever access the block offers.
      auto walk = [&](std::size_t a, std::size_t b) {
        if (auto dense = block.dense_row(r)) {
          tree::compact::walk_row_trees(forest, *dense, a, b, emit);
        } else if (block.form() == RowBlock::Form::Wide) {
          for (std::size_t t = a; t < b; ++t) {
            emit(t, tree::compact::walk_tree(forest, t, [&](std::uint32_t f) { return block.wide_value(r, f); }));
          }
        } else {
          error::unreachable("only wide blocks lack dense rows");
        }
      };
      if (!scale) {
        walk(start, end);
      } else {
        const std::size_t tpr = scale->trees_per_round;
        for (std::size_t t = start; t < end; t += tpr) {
          rescale_margins(std::span<float>(row_out, k), factor_of(*scale, t / tpr));
          walk(t, std::min(end, t + tpr));
        }
      }
    }
    return;
  }

  const std::size_t chunk = chunk_rows(rows.n_cols());
  const std::size_t n_chunks = (n - 1) / chunk + 1;
  auto run_chunks = [&](std::size_t lo, std::size_t hi) {
    RowBlock block = RowBlock::for_rows(rows);
    for (std::size_t c = lo; c < hi && !stop.requested(); ++c) {
      const std::size_t first = c * chunk;
      const std::size_t m = std::min(chunk, n - first);
      block.load(first, m);
      std::span<float> chunk = out.subspan(first * k, m * k);
      for (std::size_t t = start; t < end; ++t) {
        if (scale && (t - start) % scale->trees_per_round == 0) {
          rescale_margins(chunk, factor_of(*scale, t / scale->trees_per_round));
        }
        const float w = weight_of(t);
        if (vector) {
          tree::compact::predict_block_vectors(forest, block, t, m, w, chunk, k);
        } else {
          const std::size_t g = output_of(t);
          error::check_index(g, chunk.size());
          tree::compact::predict_block_margins(forest, block, t, m, w, chunk.subspan(g), k);
        }
      }
    }
  };
  if (pool::current_num_threads() <= 1 || n_chunks == 1) {
    run_chunks(0, n_chunks);
  } else {
    pool::for_range(0, n_chunks, 1, run_chunks);
  }
}

// forest_route over the model's own forest.
template <class WeightOf>
void compact_route(const BoostedModel& model, const data::RowSource& rows, std::span<float> out,
                   std::size_t start, std::size_t end, WeightOf&& weight_of, const RoundScale* scale,
                   const util::StopSignal& stop) {
  forest_route(model.compact_forest(), model.has_vector_leaves(), static_cast<std::size_t>(model.n_outputs), rows,
               out, start, end, [&](std::size_t t) { return model.output_of_tree(t); }, weight_of, scale, stop);
}

// Every row folded over the RegTrees with `fold`, `stop` polled before each
// kBlockFoldPieceRows rows.
template <class Fold>
void fold_route(std::span<float> out, std::size_t k, Fold&& fold, const util::StopSignal& stop) {
  const std::size_t n = out.size() / k;
  auto body = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi && !stop.requested(); a += kBlockFoldPieceRows) {
      const std::size_t b = std::min(hi, a + kBlockFoldPieceRows);
      for (std::size_t r = a; r < b; ++r) fold(r, out.subspan(r * k, k));
    }
  };
  if (n <= kBlockFoldSerialRows || pool::current_num_threads() <= 1) {
    body(0, n);
  } else {
    pool::for_range(0, n, kBlockFoldPieceRows, body);
  }
}

}  // namespace

void predict_row_blocks(const BoostedModel& model, const data::RowSource& rows,
                        std::span<float> out, std::size_t start, std::size_t end,
                        const util::StopSignal& stop) {
  TARNVELDE_ASSERT(start <= end && end <= model.trees().size(), "tree range outside the model");
  const std::size_t k = static_cast<std::size_t>(model.n_outputs);
  if (!model.has_vector_leaves() && model.any_linear_leaves(start, end)) {
    const FoldContext ctx{&model, &rows, start, end, {}};
    fold_route(out, k, [&](std::size_t r, std::span<float> o) { predict_rows_fold(ctx, r, o); }, stop);
    return;
  }
  compact_route(model, rows, out, start, end, [&](std::size_t t) { return model.tree_weight(t); }, nullptr, stop);
}

void predict_row_blocks_dart(const BoostedModel& model, const data::RowSource& rows,
                             std::span<float> out, std::size_t n_trees,
                             std::span<const std::uint8_t> dropped) {
  TARNVELDE_ASSERT(n_trees <= model.trees().size(), "tree range outside the model");
  const std::size_t k = static_cast<std::size_t>(model.n_outputs);
  if (!model.has_vector_leaves() && model.any_linear_leaves(0, n_trees)) {
    const FoldContext ctx{&model, &rows, 0, n_trees, dropped};
    fold_route(out, k, [&](std::size_t r, std::span<float> o) { predict_rows_fold_dart(ctx, r, o); }, {});
    return;
  }
  auto weight = [&](std::size_t t) {
    if (t < dropped.size() && dropped[t] != 0) return 0.0f;
    return model.tree_weight(t);
  };
  compact_route(model, rows, out, 0, n_trees, weight, nullptr, {});
}

void predict_row_blocks_shrunk(const BoostedModel& model, const data::RowSource& rows,
                               std::span<float> out, std::size_t first_round,
                               std::size_t end_round, std::span<const double> factors,
                               const util::StopSignal& stop) {
  const std::size_t tpr = static_cast<std::size_t>(model.trees_per_round());
  TARNVELDE_ASSERT(tpr > 0, "attempt to divide by zero");
  if (end_round <= first_round) return;
  const std::size_t start = first_round * tpr;
  const std::size_t end = end_round * tpr;
  TARNVELDE_ASSERT(end <= model.trees().size(), "tree range outside the model");
  const RoundScale scale{factors, tpr};
  compact_route(model, rows, out, start, end, [](std::size_t) { return 1.0f; }, &scale, stop);
}

void predict_forest_row_blocks(const CompactForest& forest, const ForestRounds& rounds,
                               const data::RowSource& rows, std::span<float> out,
                               const util::StopSignal& stop) {
  const std::size_t k = rounds.n_outputs;
  const std::size_t npt = rounds.trees_per_output;
  const std::size_t n_trees = forest.n_trees();
  TARNVELDE_ASSERT(k > 0 && npt > 0, "attempt to divide by zero");
  TARNVELDE_ASSERT(rounds.weights.empty() || (rounds.weights.size() == n_trees && rounds.factors.empty()),
                   "tree weights do not match the forest");
  const auto output_of = [&](std::size_t t) { return (t / npt) % k; };
  const auto unweighted = [](std::size_t) { return 1.0f; };
  if (!rounds.factors.empty()) {
    const RoundScale scale{rounds.factors, k * npt};
    forest_route(forest, false, k, rows, out, 0, n_trees, output_of, unweighted, &scale, stop);
  } else if (!rounds.weights.empty()) {
    const std::span<const float> w = rounds.weights;
    forest_route(forest, false, k, rows, out, 0, n_trees, output_of, [w](std::size_t t) { return w[t]; }, nullptr,
                 stop);
  } else {
    forest_route(forest, false, k, rows, out, 0, n_trees, output_of, unweighted, nullptr, stop);
  }
}

}  // namespace tarnvelde::model
