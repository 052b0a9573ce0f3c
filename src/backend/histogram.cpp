/*
 * Builds the GPU histogram backend for binned data and returns it behind the general backend
 * interface, passing a creation error on to the caller.
 */
#include "backend/histogram.hpp"

#include <utility>

#include "backend/gpu/hist_backend.hpp"

namespace tarnvelde::backend {

Result<std::unique_ptr<tree::hist::HistogramBackend>> create_gpu_histogram_backend(
    const data::BinnedIndex& binned) {
  auto made = gpu::GpuHistogramBackend::create(binned);
  if (!made) return fail(std::move(made.error()));
  return std::unique_ptr<tree::hist::HistogramBackend>(std::move(*made));
}

}  // namespace tarnvelde::backend
