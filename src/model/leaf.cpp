// Leaf prediction: for every row and every tree of a range starting at round
// 0, the RegTree index of the leaf the row reaches, read from the compact
// layout's node ids.

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "tree/compact/kernels.hpp"
#include "tree/compact/row_block.hpp"
#include "util/stop.hpp"

namespace tarnvelde::model {

namespace {

// The number of rows loaded into a block at once, the unit of work handed to the pool, and the
// interval between checks of the stop signal.
constexpr std::size_t kChunkRows = 256;
// Below this many rows, prediction goes row by row on the calling thread and the pool is not used.
constexpr std::size_t kSerialRows = 16;

}  // namespace

Status BoostedModel::check_prediction_matrix(const data::DMatrix& data) const {
  const std::size_t n = data.n_rows();
  const auto k = static_cast<std::size_t>(n_outputs);
  if (data.n_cols() != n_features) {
    return fail(Error::dimension_mismatch("prediction feature count", static_cast<std::size_t>(n_features),
                                          data.n_cols()));
  }
  if (auto bm = data.base_margin()) {
    // A margin may hold one value per row or one per row and output. With 100 rows and 3 outputs,
    // lengths 100 and 300 pass; for any other length the error names 300 as the expected one.
    if (bm->size() != n && bm->size() != n * k) {
      return fail(Error::dimension_mismatch("prediction base_margin length", n * k, bm->size()));
    }
  }
  return {};
}

Result<LeafIds> predict_leaf_ids(const BoostedModel& model, const data::DMatrix& data,
                                 const std::optional<IterationRange>& range, const util::StopSignal& stop) {
  const std::size_t n = data.n_rows();
  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  auto resolved = model.resolve_iteration_range(range, "iterations");
  if (!resolved) return fail(std::move(resolved.error()));
  const std::size_t tpr = static_cast<std::size_t>(model.trees_per_round());
  // The output columns count trees from the first tree of the model, and the kernels below are
  // given no starting tree, so a range that begins later cannot be expressed.
  if (resolved->begin * tpr != 0) {
    return fail(Error::invalid_parameter(
        "iterations", "leaf prediction supports only ranges starting at iteration 0; slice the model instead"));
  }
  // With an end of 10 rounds and 3 trees per round, 30 trees are evaluated, giving 30 ids per row.
  const std::size_t trees = static_cast<std::size_t>(resolved->end) * tpr;
  LeafIds out;
  out.n_rows = n;
  out.n_trees = trees;
  out.ids = data::detail::alloc_vector<std::uint32_t>(data::detail::alloc_product(n, trees), 0u, stop);
  if (stop.requested()) return fail(util::stopped_error());
  // The result still carries its row and tree counts. Leaving here for zero rows also protects the
  // chunk count below, where n - 1 would wrap around.
  if (trees == 0 || n == 0) return out;

  const tree::compact::CompactForest& forest = model.compact_forest();
  const data::RowSource rows = data::RowSource::of(data);
  if (n < kSerialRows) {
    tree::compact::RowBlock block = tree::compact::RowBlock::for_rows(rows);
    block.load(0, n);
    for (std::size_t r = 0; r < n; ++r) {
      // Ids are stored row by row, so row r owns the `trees` entries starting at r * trees.
      tree::compact::predict_row_leaves(forest, block, r, std::span<std::uint32_t>(out.ids).subspan(r * trees, trees),
                                        trees);
    }
    return out;
  }
  // Division rounded up: 600 rows give 599 / 256 + 1 = 3 chunks, the last holding 88 rows.
  const std::size_t n_chunks = (n - 1) / kChunkRows + 1;
  std::span<std::uint32_t> ids(out.ids);
  // Each call builds its own block, since the pool may run several calls at once. They share `ids`
  // without a lock because different chunks write to different rows.
  auto run_chunks = [&](std::size_t lo, std::size_t hi) {
    tree::compact::RowBlock block = tree::compact::RowBlock::for_rows(rows);
    for (std::size_t c = lo; c < hi && !stop.requested(); ++c) {
      const std::size_t first = c * kChunkRows;
      const std::size_t m = std::min(kChunkRows, n - first);
      block.load(first, m);
      for (std::size_t t = 0; t < trees; ++t) {
        // Fills one tree's column for the chunk, stepping by `trees` from row to row. With 30
        // trees, chunk 1 and tree 2 start at 256 * 30 + 2 = 7682, and the next row's entry is
        // 7712.
        tree::compact::predict_block_leaves(forest, block, t, m, ids.subspan(first * trees + t), trees);
      }
    }
  };
  if (pool::current_num_threads() <= 1 || n_chunks == 1) {
    run_chunks(0, n_chunks);
  } else {
    pool::for_range(0, n_chunks, 1, run_chunks);
  }
  // After a stop some chunks may have been skipped, and their ids would still be 0, which looks
  // like a real leaf index. The partial result is therefore never returned.
  if (stop.requested()) return fail(util::stopped_error());
  return out;
}

Result<LeafIds> BoostedModel::predict_leaf(const data::DMatrix& data, const util::StopSignal& stop) const {
  return predict_leaf_ids(*this, data, IterationRange::all(), stop);
}

}  // namespace tarnvelde::model
