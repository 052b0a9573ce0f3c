// GpuHistogramBackend::upload_gradients and prepare_gradients.
//
// The scans and the quantization run on the thread pool before the gradient
// state's exclusive lock is taken: while this thread waits for them it may
// run another node build, which takes the shared lock. Under the exclusive
// lock only the queue write and the swap of key and scales happen, so a node
// build never sees half an upload and never has its pairs overwritten while
// its GPU work runs.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "backend/gpu/hist_backend.hpp"

namespace tarnvelde::backend::gpu {

void GpuHistogramBackend::prepare_gradients(const data::BinnedIndex&,
                                            std::span<const GradientPair> gradients) {
  upload_gradients(gradients, true);
}

void GpuHistogramBackend::upload_gradients(std::span<const GradientPair> gradients,
                                           bool force) const {
  const UploadKey key{gradients.data(), gradients.size()};
  if (!force) {
    const std::shared_lock lock(gradient_mutex_);
    if (state_.key.size != 0 && state_.key == key) return;
  }
  std::uint64_t generation = 0;
  {
    // The buffer is about to describe other pairs (or none).
    const std::unique_lock lock(gradient_mutex_);
    generation = state_.generation + 1;
    state_ = GpuGradientState{};
    state_.generation = generation;
  }
  if (gradients.size() != rows_) return;

  const GradientScale grads = scan_gradient_scale(gradients, Component::Grad);
  const GradientScale hess = scan_gradient_scale(gradients, Component::Hess);
  QuantizedStaging staging = take_staging();
  staging.resize(gradients.size());
  quantize_gradient_pairs(gradients, grads, hess, staging);
  bool installed = false;
  {
    const std::unique_lock lock(gradient_mutex_);
    if (state_.generation == generation) {
      write_buffer(*context_, gradient_buffer_, 0, std::span<const QuantizedPair>(staging));
      state_ = GpuGradientState{key, grads, hess, generation};
      installed = true;
    }
  }
  give_back_staging(std::move(staging));
  if (installed) uploads_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarnvelde::backend::gpu
