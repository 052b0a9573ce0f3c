/*
 * Decides whether a dataset's size suits the GPU backend and how many partial histograms its bin
 * count leaves room for.
 */
#include "backend/gpu/hist_shape.hpp"

#include <algorithm>

#include "backend/gpu/context.hpp"
#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {

Status check_backend_shape(std::uint64_t rows, std::uint64_t features, std::uint64_t bins) {
  if (rows == 0 || bins == 0)
    return fail(Error::invalid_data(
        "data", text::cat("the ", kBackendName, " backend needs a non-empty binned dataset")));
  std::uint64_t cells = 0;
  // On overflow, cells holds just the wrapped product, which could look small, so the flag is
  // tested as well.
  const bool overflow = __builtin_mul_overflow(rows, features, &cells);
  if (bins > kMaxIndexItems || rows > kMaxIndexItems || overflow || cells > kMaxIndexItems)
    return fail(Error::invalid_data(
        "data", text::cat("the dataset exceeds the ", kBackendName, " backend's index limits (",
                          rows, " rows x ", features, " features, ", bins, " bins)")));
  if (bins > kMaxTotalBins)
    return fail(Error::invalid_data(
        "data",
        text::cat("the dataset's ", bins, " bins exceed the ", kBackendName, " backend's limit")));
  return {};
}

std::uint32_t slice_count(std::uint64_t bins) noexcept {
  // 100000 bins need 1,600,000 bytes a slice, so 41 fit; 1000 bins would fit 4194 and are capped
  // at 64.
  const std::uint64_t fit = kPartialBytes / (16 * std::max<std::uint64_t>(bins, 1));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxSlices, fit));
}

}  // namespace tarnvelde::backend::gpu
