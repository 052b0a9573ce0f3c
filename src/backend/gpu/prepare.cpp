/*
 * Decides whether a prediction needs the GPU at all and gathers what that work starts from.
 * Invalid input is refused first; shrunk models and predictions with nothing to add are answered
 * here with finished margins. Otherwise the caller receives a plan whose margins the GPU adds to.
 */
#include "backend/gpu/prepare.hpp"

#include <limits>
#include <utility>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {

namespace {

bool fits_dense_copy(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t values = 0;
  // Rows are limited on their own as well, because with 0 columns the product is 0 for any row
  // count. 2^30 values of 4 bytes make the 4 GiB limit.
  if (__builtin_mul_overflow(rows, cols, &values)) return false;
  return rows <= kMaxDenseCopy && values <= kMaxDenseCopy;
}

}  // namespace

Result<std::variant<model::PredictionMatrix, GpuPlan>> prepare_gpu_prediction(
    const model::BoostedModel& model, const data::DMatrix& data, const std::optional<model::IterationRange>& range) {
  using Out = std::variant<model::PredictionMatrix, GpuPlan>;
  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  if (model.shrinkage) {
    auto margins = model.predict_margins(data::RowSource::of(data), range);
    if (!margins) return fail(std::move(margins.error()));
    return Out(std::move(*margins));
  }
  auto rounds = model.resolve_iteration_range(range, "iterations");
  if (!rounds) return fail(std::move(rounds.error()));
  const std::uint64_t per_round = model.trees_per_round();
  // Rounds [2, 5) with 3 trees per round become trees [6, 15).
  const std::uint64_t tree_begin = rounds->begin * per_round;
  const std::uint64_t tree_end = rounds->end * per_round;
  TARNVELDE_ASSERT(tree_begin <= tree_end && tree_end <= model.trees().size() &&
                       tree_end <= std::numeric_limits<std::uint32_t>::max(),
                   "tree range outside the model");

  const std::size_t n = data.n_rows();
  std::vector<float> margins = data::initial_margins(model.base_score, data);
  // With no trees to add, the starting margins are already the answer. Leaving before the size
  // check means such a call is not refused for a large matrix.
  if (tree_begin == tree_end || n == 0) {
    model::PredictionMatrix out;
    out.values = std::move(margins);
    out.n_rows = n;
    out.width = static_cast<std::size_t>(model.n_outputs);
    return Out(std::move(out));
  }
  if (!fits_dense_copy(n, data.n_cols())) {
    return fail(Error::invalid_data("data", text::cat("GPU prediction needs a dense row copy (", n, " rows x ",
                                                      data.n_cols(), " features) that exceeds 4 GiB")));
  }
  return Out(GpuPlan{std::move(margins), static_cast<std::uint32_t>(tree_begin), static_cast<std::uint32_t>(tree_end)});
}

}  // namespace tarnvelde::backend::gpu
