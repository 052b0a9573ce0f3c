#pragma once
// The GPU implementation of the histogram backend. This build carries no GPU
// runtime, so no adapter can ever be found: asking for the backend reports
// that, and `device="gpu"` training fails with it instead of running on the
// CPU.

#include <memory>

#include "data/ghist.hpp"
#include "error/error.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::backend {

// "no gpu adapter found" as a GPU backend error.
Result<std::unique_ptr<tree::hist::HistogramBackend>> create_gpu_histogram_backend(
    const data::BinnedIndex& binned);

}  // namespace tarnvelde::backend
