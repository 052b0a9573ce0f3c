#include "backend/histogram.hpp"

namespace tarnvelde::backend {

Result<std::unique_ptr<tree::hist::HistogramBackend>> create_gpu_histogram_backend(
    const data::BinnedIndex&) {
  return fail(Error::gpu("no gpu adapter found"));
}

}  // namespace tarnvelde::backend
