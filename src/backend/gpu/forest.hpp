#pragma once
// A trained model laid out in GPU buffers for batch prediction. The forest
// holds its own shared copy of the model, so the CPU parts of a prediction
// (matrix checks, iteration ranges, starting margins, shrunk models, the
// output transform) see the model as it was when the forest was made.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/prediction_buffers.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::backend::gpu {

class GpuContext;

class GpuForest {
 public:
  // Lays `model` out on the process's GPU. Refusals, in this order: no GPU
  // context (its kept text), a failed float-addition probe (its text), a
  // gblinear model, linear leaves; then the upload's size checks or its
  // device error ("uploading the forest failed: ..."). The shared model is
  // kept as it is (Booster models never change).
  static Result<std::shared_ptr<const GpuForest>> from_model(std::shared_ptr<const model::BoostedModel> model);
  // As above, on a copy of `model`.
  static Result<std::shared_ptr<const GpuForest>> from_model(const model::BoostedModel& model);

  // Margins of every row (n_rows x n_outputs, row-major), bit for bit the
  // CPU's: rows go to the GPU in batches of at most 262144, every batch adds
  // the range's trees onto starting margins computed here, and one read-back
  // brings the whole result home. Runs its host work on the current pool.
  Result<model::PredictionMatrix> predict(const data::DMatrix& data,
                                          const std::optional<model::IterationRange>& range) const;

  const model::BoostedModel& model() const noexcept { return *model_; }
  const std::shared_ptr<const model::BoostedModel>& shared_model() const noexcept { return model_; }
  const GpuContext& context() const noexcept { return *context_; }
  const ForestBuffers& buffers() const noexcept { return buffers_; }
  PredictionBufferPool& buffer_pool() const noexcept { return pool_; }

  GpuForest(std::shared_ptr<const model::BoostedModel> model, const GpuContext* context, ForestBuffers buffers)
      : model_(std::move(model)), context_(context), buffers_(std::move(buffers)) {}

 private:
  std::shared_ptr<const model::BoostedModel> model_;
  const GpuContext* context_;
  ForestBuffers buffers_;
  mutable PredictionBufferPool pool_;
};

// Rows per batch for a prediction of n_rows rows of `cols` features and `k`
// outputs under a storage binding limit of `limit` bytes: as many as fit both
// the rows and the margins, at most 262144; 0 when one row does not fit.
std::size_t prediction_batch_rows(std::uint64_t limit, std::size_t n_rows, std::size_t cols, std::size_t k) noexcept;

inline constexpr std::size_t kMaxBatchRows = 262144;

}  // namespace tarnvelde::backend::gpu
