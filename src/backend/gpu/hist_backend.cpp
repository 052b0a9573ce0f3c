/*
 * Sets up the GPU histogram backend for one binned dataset and manages the state its builds and
 * uploads share. Setup checks the shape, uploads the bin store and the windows, allocates the
 * gradient buffer, and only then creates the pool whose sets bind those three buffers. A failed
 * step returns its error and the half-built backend is dropped. Staging vectors circulate through
 * a mutex-guarded list, while the scales are read under the gradient lock.
 */
#include "backend/gpu/hist_backend.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "backend/gpu/bin_store.hpp"
#include "backend/gpu/hist_shape.hpp"
#include "error/internal.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// The store's words as the data buffer "feature-major bins".
Result<GpuBuffer> upload_bin_store(const GpuContext& ctx, const GpuBinStore& store) {
  return run_scoped_step(ctx, "uploading the bin store", [&] {
    return upload_buffer(ctx, "feature-major bins", std::span<const std::uint32_t>(store.words));
  });
}

Result<GpuBuffer> upload_bin_windows(const GpuContext& ctx, std::span<const Window> windows) {
  return run_scoped_step(ctx, "uploading the bin windows",
                         [&] { return upload_buffer(ctx, "bin windows", windows); });
}

// Room for one quantized pair per row.
Result<GpuBuffer> allocate_gradient_buffer(const GpuContext& ctx, std::uint64_t rows) {
  return run_scoped_step(ctx, "allocating the gradient buffer", [&] {
    // A quantized pair is two 64-bit unit counts, 16 bytes, so 1000 rows take 16000 bytes.
    return create_storage_buffer(ctx, "gradient pairs", std::max<std::uint64_t>(16, 16 * rows),
                                 false);
  });
}

}  // namespace

Result<std::unique_ptr<GpuHistogramBackend>> GpuHistogramBackend::create(
    const data::BinnedIndex& binned) {
  auto context = GpuContext::global();
  if (!context) return fail(std::move(context.error()));
  const GpuContext& ctx = **context;

  const std::uint64_t R = binned.n_rows;
  const std::uint64_t F = binned.n_features;
  const std::uint64_t B = binned.total_bins();
  // Must pass before slice_count runs: the accepted maximum of 2^22 bins still gives one slice,
  // while a larger count would give zero, and build_on_gpu divides by slices_.
  if (auto shape = check_backend_shape(R, F, B); !shape) return fail(std::move(shape.error()));

  std::unique_ptr<GpuHistogramBackend> backend(new GpuHistogramBackend());
  backend->context_ = &ctx;
  backend->rows_ = R;
  backend->features_ = F;
  backend->bins_ = B;
  backend->slices_ = slice_count(B);

  // F features are bounded by F + 1 offsets, and just those are passed on even if the vector is
  // longer.
  TARNVELDE_ASSERT(binned.cuts.feature_offsets.size() >= F + 1, "feature offsets are too short");
  auto windows = build_bin_windows(std::span<const std::uint32_t>(
      binned.cuts.feature_offsets.data(), static_cast<std::size_t>(F + 1)));
  if (!windows) return fail(std::move(windows.error()));
  backend->window_count_ = static_cast<std::uint32_t>(windows->size());

  {
    // The host copy of the store is dropped once it is uploaded.
    const GpuBinStore store = GpuBinStore::build(binned);
    backend->wide_ = store.wide;
    auto uploaded = upload_bin_store(ctx, store);
    if (!uploaded) return fail(std::move(uploaded.error()));
    backend->bin_store_ = std::move(*uploaded);
  }
  auto uploaded = upload_bin_windows(ctx, *windows);
  if (!uploaded) return fail(std::move(uploaded.error()));
  backend->windows_ = std::move(*uploaded);
  auto gradient_buffer = allocate_gradient_buffer(ctx, R);
  if (!gradient_buffer) return fail(std::move(gradient_buffer.error()));
  backend->gradient_buffer_ = std::move(*gradient_buffer);

  QuantizedStaging staging;
  staging.reserve(static_cast<std::size_t>(R));
  backend->staging_.push_back(std::move(staging));

  // The inputs keep pointers to the backend's own members, which stay put because the backend
  // lives on the heap and just its unique_ptr moves.
  backend->pool_ = std::make_unique<HistogramBufferPool>(
      HistogramInputs{&ctx, R, B, backend->slices_, &backend->bin_store_, &backend->windows_,
                      &backend->gradient_buffer_});
  // The first set is made here, so buffer limits and device failures show
  // at set-up rather than at the first node.
  auto first = HistogramBuffers::acquire(*backend->pool_);
  if (!first) return fail(std::move(first.error()));
  HistogramBuffers::release(*backend->pool_, std::move(*first));
  return backend;
}

GpuHistogramBackend::~GpuHistogramBackend() {
  // The pooled sets bind the backend's buffers: release them first.
  pool_.reset();
}

// Both scales are copied under one shared lock, so the pair comes from a single upload.
std::pair<GradientScale, GradientScale> GpuHistogramBackend::scales() const {
  const std::shared_lock lock(gradient_mutex_);
  return {state_.grads, state_.hess};
}

// These are three separate loads, so a build running meanwhile may show in one count and not in
// another.
HistogramBuildCounts GpuHistogramBackend::counts() const {
  return HistogramBuildCounts{gpu_builds_.load(), cpu_builds_.load(), uploads_.load()};
}

// An empty list yields an empty vector, so an upload need not wait for another to return its
// staging; the caller sizes it.
QuantizedStaging GpuHistogramBackend::take_staging() const {
  const std::lock_guard<std::mutex> lock(staging_mutex_);
  if (staging_.empty()) return {};
  QuantizedStaging out = std::move(staging_.back());
  staging_.pop_back();
  return out;
}

void GpuHistogramBackend::give_back_staging(QuantizedStaging staging) const {
  const std::lock_guard<std::mutex> lock(staging_mutex_);
  staging_.push_back(std::move(staging));
}

}  // namespace tarnvelde::backend::gpu
