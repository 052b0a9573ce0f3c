#pragma once
// The GPU implementation of the histogram backend, for `device="gpu"`
// training with the histogram tree method.

#include <memory>

#include "data/ghist.hpp"
#include "error/error.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::backend {

// The GPU histogram backend for `binned`; fails with the GPU context's kept
// failure (no usable adapter) or with the backend's own refusals, and then
// training does not start.
Result<std::unique_ptr<tree::hist::HistogramBackend>> create_gpu_histogram_backend(
    const data::BinnedIndex& binned);

}  // namespace tarnvelde::backend
