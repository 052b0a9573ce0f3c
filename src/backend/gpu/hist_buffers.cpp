/*
 * Creates and recycles the buffer sets that node builds use on the GPU. A build acquires a set
 * from the pool, has it to itself while its kernels run, and releases it afterwards; when the pool
 * is empty, a new set is created from the pool's inputs. The mutex guards just the list, so a set
 * outside it belongs to its holder, and the pool grows with the number of sets in use at once.
 */
#include "backend/gpu/hist_buffers.hpp"

#include <algorithm>
#include <utility>

#include "error/internal.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// Keeps a buffer from being sized zero; the floor equals one 16-byte pair.
std::uint64_t at_least_16(std::uint64_t n) { return std::max<std::uint64_t>(16, n); }

}  // namespace

Result<HistogramBuffers> HistogramBuffers::create(const HistogramInputs& in) {
  TARNVELDE_ASSERT(in.context != nullptr && in.bin_store != nullptr && in.windows != nullptr &&
                       in.gradients != nullptr,
                   "histogram buffers without the backend's buffers");
  const GpuContext& ctx = *in.context;
  const std::uint64_t R = in.rows;
  const std::uint64_t B = in.bins;
  return run_scoped_step(ctx, "allocating histogram buffers", [&]() -> Result<HistogramBuffers> {
    HistogramBuffers set;
    auto rows = create_storage_buffer(ctx, "row listing", at_least_16(4 * R), false);
    if (!rows) return fail(std::move(rows.error()));
    auto gathered = create_storage_buffer(ctx, "gathered gradients", at_least_16(16 * R), false);
    if (!gathered) return fail(std::move(gathered.error()));
    // One 16-byte entry for each bin in each slice: 64 slices of 1000 bins take 1,024,000 bytes.
    auto partials =
        create_storage_buffer(ctx, "histogram partials", at_least_16(16 * in.slices * B), false);
    if (!partials) return fail(std::move(partials.error()));
    auto hist = create_storage_buffer(ctx, "histogram", at_least_16(16 * B), true);
    if (!hist) return fail(std::move(hist.error()));
    auto staging = create_readback_buffer(ctx, "histogram", at_least_16(16 * B));
    if (!staging) return fail(std::move(staging.error()));
    set.row_listing = std::move(*rows);
    set.gathered = std::move(*gathered);
    set.partials = std::move(*partials);
    set.histogram = std::move(*hist);
    set.staging = std::move(*staging);
    set.gather_args = create_uniform_buffer(ctx, "gather args", sizeof(GatherArgs));
    set.scatter_args = create_uniform_buffer(ctx, "scatter args", sizeof(ScatterArgs));
    set.merge_args = create_uniform_buffer(ctx, "merge args", sizeof(MergeArgs));
    // The lists follow the @binding numbers in the WGSL kernels, argument record first; a changed
    // order here needs the same change there.
    set.gather = bind_buffers(ctx, ctx.hist_gather,
                              {&set.gather_args, &set.row_listing, in.gradients, &set.gathered});
    set.scatter = bind_buffers(ctx, ctx.hist_scatter,
                               {&set.scatter_args, in.bin_store, &set.row_listing, &set.gathered,
                                in.windows, &set.partials});
    set.merge = bind_buffers(ctx, ctx.hist_merge, {&set.merge_args, &set.partials, &set.histogram});
    return set;
  });
}

Result<HistogramBuffers> HistogramBuffers::acquire(HistogramBufferPool& pool) {
  {
    const std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.sets.empty()) {
      HistogramBuffers set = std::move(pool.sets.back());
      pool.sets.pop_back();
      return set;
    }
  }
  // Reached with the mutex released, so a slow device allocation does not block other builds from
  // taking or returning sets.
  return create(pool.inputs);
}

void HistogramBuffers::release(HistogramBufferPool& pool, HistogramBuffers set) {
  const std::lock_guard<std::mutex> lock(pool.mutex);
  pool.sets.push_back(std::move(set));
}

std::size_t HistogramBufferPool::pooled() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return sets.size();
}

}  // namespace tarnvelde::backend::gpu
