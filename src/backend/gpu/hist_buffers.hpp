#pragma once
// One node build's GPU buffers, pooled per backend.
//
// A set holds the row listing, the gathered pairs, the slice partials, the
// merged histogram and its read-back copy, the three argument records and
// the bind groups of the three histogram kernels. A
// build rewrites everything it reads, so a set carries nothing from one
// build to the next. Sets are made on demand and kept until the backend is
// dropped; the pool hands out the set pushed last.

#include <cstdint>
#include <mutex>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "error/error.hpp"

namespace tarnvelde::backend::gpu {

struct GatherArgs {
  std::uint32_t n = 0;  // node rows
  std::uint32_t pad0 = 0, pad1 = 0, pad2 = 0;
};
static_assert(sizeof(GatherArgs) == 16);

struct ScatterArgs {
  std::uint32_t n_node_rows = 0;
  std::uint32_t rows_per_slice = 0;
  std::uint32_t n_rows = 0;      // R
  std::uint32_t total_bins = 0;  // B
  std::uint32_t wide = 0;        // 1: one u32 bin per element
  std::uint32_t pad0 = 0, pad1 = 0, pad2 = 0;
};
static_assert(sizeof(ScatterArgs) == 32);

struct MergeArgs {
  std::uint32_t slices = 0;      // S
  std::uint32_t total_bins = 0;  // B
  std::uint32_t pad0 = 0, pad1 = 0;
};
static_assert(sizeof(MergeArgs) == 16);

// What every set of one backend binds beside its own buffers.
struct HistogramInputs {
  const GpuContext* context = nullptr;
  std::uint64_t rows = 0;    // R
  std::uint64_t bins = 0;    // B
  std::uint32_t slices = 1;  // S
  const GpuBuffer* bin_store = nullptr;
  const GpuBuffer* windows = nullptr;
  const GpuBuffer* gradients = nullptr;
};

struct HistogramBufferPool;

struct HistogramBuffers {
  GpuBuffer row_listing;  // 4 * R bytes
  GpuBuffer gathered;     // 16 * R bytes, the node's pairs in listing order
  GpuBuffer partials;     // 16 * S * B bytes, one vec4<i32> per (slice, bin)
  GpuBuffer histogram;    // 16 * B bytes, merged (gradient, hessian) units
  GpuBuffer staging;      // its read-back copy
  GpuBuffer gather_args;
  GpuBuffer scatter_args;
  GpuBuffer merge_args;
  GpuBindGroup gather;
  GpuBindGroup scatter;
  GpuBindGroup merge;

  // A new set, inside the step "allocating histogram buffers". A buffer
  // beyond the adapter's limits is refused as invalid data before any
  // device call; a device error is the step's failure.
  static Result<HistogramBuffers> create(const HistogramInputs& inputs);

  // The set pushed last, or a new one (the pool's mutex is not held while
  // it is made).
  static Result<HistogramBuffers> acquire(HistogramBufferPool& pool);
  static void release(HistogramBufferPool& pool, HistogramBuffers set);
};

// The sets of one backend, last in first out. They are made on demand and
// kept until the backend is dropped.
struct HistogramBufferPool {
  explicit HistogramBufferPool(HistogramInputs in) : inputs(in) {}

  std::size_t pooled() const;

  HistogramInputs inputs;
  mutable std::mutex mutex;
  std::vector<HistogramBuffers> sets;  // guarded by mutex
};

}  // namespace tarnvelde::backend::gpu
