// Batch margins: starting margins plus a tree range (or the linear booster),
// and the round-by-round replay of models trained with model shrinkage.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "model/prefix_texts.hpp"
#include "model/row_blocks.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "util/stop.hpp"

namespace tarnvelde::model {

namespace {

// Up to the serial limit the calling thread does all rows itself; above it, rows go to the pool in
// pieces. For the linear booster, 255 rows stay serial and 256 may use the pool.
constexpr std::size_t kLinearSerialRows = 255;
constexpr std::size_t kLinearPieceRows = 256;
constexpr std::size_t kFoldSerialRows = 1023;
constexpr std::size_t kFoldPieceRows = 256;

// Adds weights[f * k + j] x x to out[j] for one present feature value.
inline void add_linear_term(const LinearModel& linear, std::size_t k, std::size_t f, float x,
                            std::span<float> out) {
  // Weights are stored feature by feature, k to each: with k = 3, feature 2 uses weights 6 to 8.
  const std::size_t base = f * k;
  // Checking the last index covers the whole loop. It relies on k being at least 1, which
  // accumulate_margins asserts.
  error::check_index(base + k - 1, linear.weights.size());
  for (std::size_t j = 0; j < k; ++j) {
    const float product = linear.weights[base + j] * x;
    out[j] = product + out[j];
  }
}

// The linear booster's output of one row added to its n_outputs margins:
// the bias, then every present feature in ascending feature order.
void linear_predict_chunk(const LinearModel& linear, std::size_t k, const data::RowSource& rows,
                          std::size_t row, std::span<float> out) {
  // The bias list may be shorter than the number of outputs; outputs past its end get no bias.
  const std::size_t nb = std::min(k, linear.bias.size());
  for (std::size_t j = 0; j < nb; ++j) out[j] = out[j] + linear.bias[j];
  if (const data::DenseBlock* d = rows.dense()) {
    const float* values = d->values.data() + row * d->n_cols;
    for (std::size_t f = 0; f < d->n_cols; ++f) {
      const float x = values[f];
      // In a dense block NaN alone marks a missing value, whereas the matrix paths below ask the
      // matrix itself. A missing value adds nothing.
      if (!std::isnan(x)) add_linear_term(linear, k, f, x, out);
    }
    return;
  }
  // A source without a dense block must hold a matrix, as the pointer is used unchecked.
  const data::DMatrix& m = *rows.matrix();
  if (m.is_dense()) {
    const float* values = m.dense_values().data() + row * m.n_cols();
    for (std::size_t f = 0; f < m.n_cols(); ++f) {
      const float x = values[f];
      if (!m.is_missing(x)) add_linear_term(linear, k, f, x, out);
    }
    return;
  }
  // CSR: the row's entries in ascending column order, so that the sums run
  // in feature order whatever order the row stores them in.
  const data::CsrStorage& csr = *m.csr();
  const auto cols = csr.row_indices(row);
  const auto vals = csr.row_values(row);
  // One buffer per thread keeps its capacity from row to row, sparing an allocation for each; it
  // must be cleared before use.
  thread_local std::vector<std::pair<std::uint32_t, float>> entries;
  entries.clear();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!m.is_missing(vals[i])) entries.emplace_back(cols[i], vals[i]);
  }
  // Float addition depends on order, so sparse rows could differ from dense ones in the last bits
  // without this sort.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [f, x] : entries) add_linear_term(linear, k, f, x, out);
}

// Calls `body(lo, hi)` on half-open row ranges, either once for everything or piece by piece from
// the pool. A body must therefore tolerate concurrent calls and write only to its own rows.
template <class Body>
void for_rows(std::size_t n, std::size_t serial_max, std::size_t piece, Body&& body) {
  if (n <= serial_max || pool::current_num_threads() <= 1) {
    body(0, n);
  } else {
    pool::for_range(0, n, piece, body);
  }
}

}  // namespace

// With a linear booster, the tree range and `stop` go unused. Otherwise the tree walk receives
// `stop`, and the caller has to test it before trusting the margins.
std::vector<float> BoostedModel::accumulate_margins(const data::RowSource& rows, std::size_t t0,
                                                    std::size_t t1, const util::StopSignal& stop) const {
  std::vector<float> margins = data::initial_margins(base_score, rows);
  if (linear) {
    const std::size_t k = static_cast<std::size_t>(n_outputs);
    TARNVELDE_ASSERT(k > 0, "attempt to divide by zero");
    const std::size_t n = margins.size() / k;
    // Each row writes only its own k margins, so pieces need no locking: with k = 3, row 2 owns
    // margins 6 to 8.
    for_rows(n, kLinearSerialRows, kLinearPieceRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        linear_predict_chunk(*linear, k, rows, r, std::span<float>(margins).subspan(r * k, k));
      }
    });
    return margins;
  }
  predict_row_blocks(*this, rows, margins, t0, t1, stop);
  return margins;
}

// Updates `margins` in place, so they must hold the starting values on entry. Rounds run in
// ascending order, because each factor acts on the sum left by the rounds before it.
void BoostedModel::predict_shrunk_rounds(std::span<const double> factors,
                                         const data::RowSource& rows, std::span<float> margins,
                                         std::uint64_t round_begin, std::uint64_t round_end,
                                         const util::StopSignal& stop) const {
  const std::size_t tpr = static_cast<std::size_t>(trees_per_round());
  TARNVELDE_ASSERT(tpr > 0, "attempt to divide by zero");
  TARNVELDE_ASSERT(round_begin <= round_end && round_end * tpr <= trees_.size(),
                   "round range outside the model");
  // Rounds become tree indices here: with 3 trees per round, rounds 2 to 5 cover trees 6 up to but
  // excluding 15.
  const std::size_t t0 = static_cast<std::size_t>(round_begin) * tpr;
  const std::size_t t1 = static_cast<std::size_t>(round_end) * tpr;
  // A single tree with linear leaves in the range sends the whole range down the row-by-row path
  // below.
  if (!any_linear_leaves(t0, t1)) {
    predict_row_blocks_shrunk(*this, rows, margins, static_cast<std::size_t>(round_begin),
                              static_cast<std::size_t>(round_end), factors, stop);
    return;
  }
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  const std::size_t n = margins.size() / k;
  for_rows(n, kFoldSerialRows, kFoldPieceRows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      // The signal is polled at the first row of a piece and every 256 rows after, which matters
      // when one serial call covers all rows. Returning early leaves the remaining rows without
      // their rounds.
      if ((r - lo) % kFoldPieceRows == 0 && stop.requested()) return;
      std::span<float> out = margins.subspan(r * k, k);
      for (std::uint64_t round = round_begin; round < round_end; ++round) {
        error::check_index(static_cast<std::size_t>(round), factors.size());
        // Rescaling comes before this round's trees are added, so a round's own output is touched
        // only by the factors of later rounds.
        rescale_margins(out, factors[static_cast<std::size_t>(round)]);
        const std::size_t a = static_cast<std::size_t>(round) * tpr;
        const FoldContext ctx{this, &rows, a, a + tpr, {}};
        predict_rows_fold_unweighted(ctx, r, out);
      }
    }
  });
}

Result<PredictionMatrix> BoostedModel::predict_margins(const data::RowSource& rows,
                                                       const std::optional<IterationRange>& range,
                                                       const util::StopSignal& stop) const {
  auto resolved = resolve_iteration_range(range, "iterations");
  if (!resolved) return fail(std::move(resolved.error()));
  const std::uint64_t b = resolved->begin;
  const std::uint64_t e = resolved->end;
  // The replay has to start at round 0, since later factors also act on what earlier rounds built
  // up. Ending early is fine, so only a nonzero begin is refused.
  if (shrinkage && b != 0) {
    return fail(detail::shrunk_range_error(b, e));
  }
  const std::size_t k = static_cast<std::size_t>(n_outputs);
  const std::size_t n = rows.n_rows();
  PredictionMatrix out;
  out.n_rows = n;
  out.width = k;
  if (!shrinkage) {
    const std::size_t tpr = static_cast<std::size_t>(trees_per_round());
    out.values = accumulate_margins(rows, static_cast<std::size_t>(b) * tpr, static_cast<std::size_t>(e) * tpr, stop);
    // A stopped run can leave margins incomplete, so the signal is tested afterwards and the
    // values are dropped in favour of an error.
    if (stop.requested()) return fail(util::stopped_error());
    return out;
  }
  const bool has_base_margin = rows.matrix() && rows.matrix()->base_margin().has_value();
  const std::span<const float> intercepts = shrinkage->base_score;
  if (has_base_margin) {
    // With a base margin the replay starts from zeros, keeping that margin out of reach of the
    // factors.
    out.values = data::detail::alloc_vector<float>(data::detail::alloc_product(n, intercepts.size()), 0.0f);
  } else {
    // Without one, the intercepts go in first and are rescaled along with the trees.
    out.values = data::initial_margins(intercepts, rows);
  }
  predict_shrunk_rounds(shrinkage->factors, rows, out.values, 0, e, stop);
  if (stop.requested()) return fail(util::stopped_error());
  if (has_base_margin) {
    // The base margin is added once, after the last round, never rescaled.
    const std::vector<float> base = data::initial_margins(intercepts, rows);
    // The loop below indexes both vectors by the size of `base`, so the sizes have to agree.
    TARNVELDE_ASSERT(base.size() == out.values.size(), "base margins do not match the margins");
    for (std::size_t i = 0; i < base.size(); ++i) out.values[i] = out.values[i] + base[i];
  }
  return out;
}

}  // namespace tarnvelde::model
