// GPU batch prediction: the CPU prepares the starting margins and the tree
// range, the rows go to the GPU in batches, and every batch's margins land
// at their place in one read-back buffer that is read once at the end.

#include <algorithm>
#include <utility>
#include <variant>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "backend/gpu/convert_rows.hpp"
#include "backend/gpu/forest.hpp"
#include "backend/gpu/prepare.hpp"
#include "data/dmatrix.hpp"
#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {

std::size_t prediction_batch_rows(std::uint64_t limit, std::size_t n_rows, std::size_t cols, std::size_t k) noexcept {
  const std::uint64_t words = limit / 4;
  std::uint64_t batch = n_rows;
  batch = std::min<std::uint64_t>(batch, words / std::max<std::size_t>(cols, 1));
  batch = std::min<std::uint64_t>(batch, words / std::max<std::size_t>(k, 1));
  return static_cast<std::size_t>(batch);
}

Result<model::PredictionMatrix> GpuForest::predict(const data::DMatrix& data,
                                                   const std::optional<model::IterationRange>& range) const {
  auto prepared = prepare_gpu_prediction(*model_, data, range);
  if (!prepared) return fail(std::move(prepared.error()));
  if (auto* done = std::get_if<model::PredictionMatrix>(&*prepared)) return std::move(*done);
  GpuPlan& plan = std::get<GpuPlan>(*prepared);

  const GpuContext& ctx = *context_;
  // Checked before the forest's buffer pool is locked: in a forked child a
  // thread of the parent may have held that lock.
  if (auto usable = detail::check_usable(ctx); !usable) return fail(std::move(usable.error()));
  const std::size_t n = data.n_rows();
  const std::size_t cols = data.n_cols();
  const std::size_t k = static_cast<std::size_t>(model_->n_outputs);
  std::size_t batch = prediction_batch_rows(ctx.limits.storage_binding, n, cols, k);
  if (batch == 0) {
    return fail(Error::invalid_data("data", text::cat("a row of ", cols, " features (or ", k, " outputs) exceeds the ",
                                                      kBackendName, " adapter's storage binding limit")));
  }
  batch = std::min(batch, kMaxBatchRows);

  auto acquired = PredictionBuffers::acquire(*this, BatchShape{batch, cols, k, n});
  if (!acquired) return fail(std::move(acquired.error()));
  PredictionBuffers set = std::move(*acquired);

  Status status;
  for (std::size_t first = 0; first < n && status; first += batch) {
    const std::size_t m = std::min(batch, n - first);
    const std::span<std::uint32_t> words = std::span<std::uint32_t>(set.host_rows).first(m * cols);
    convert_rows_chunk(data, first, words);
    const PredictArgs args{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(k),
                           plan.tree_begin, plan.tree_end, 0, 0, 0};
    status = submit_prediction_batch(ctx, set, args, words, std::span<const float>(plan.margins).subspan(first * k, m * k),
                                     first);
  }
  if (status) status = read_back_buffer(ctx, set.readback, plan.margins.data(), static_cast<std::uint64_t>(n) * k);
  PredictionBuffers::release(*this, std::move(set));
  if (!status) return fail(std::move(status.error()));

  model::PredictionMatrix out;
  out.values = std::move(plan.margins);
  out.n_rows = n;
  out.width = k;
  return out;
}

}  // namespace tarnvelde::backend::gpu
