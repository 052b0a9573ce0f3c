#pragma once
// The buffers of GPU batch prediction. A PredictionBuffers set serves one
// prediction call at a time: the host row array, the batch's rows and
// margins on the GPU, one read-back buffer holding the whole prediction, the
// 32-byte argument record and the kernel's bind group. Sets are pooled per
// forest (at most 8) and reused by any later call with the same column and
// output counts and no more rows.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "error/error.hpp"

namespace tarnvelde::backend::gpu {

class GpuContext;
class GpuForest;

// The four data buffers of a forest layout, in binding order.
struct ForestBuffers {
  GpuBuffer nodes;
  GpuBuffer categories;
  GpuBuffer leaf_vectors;
  GpuBuffer trees;
};

// The argument record of forest_predict, eight u32.
struct PredictArgs {
  std::uint32_t n_rows = 0;  // rows of this batch
  std::uint32_t n_cols = 0;
  std::uint32_t k = 0;
  std::uint32_t tree_begin = 0;
  std::uint32_t tree_end = 0;
  std::uint32_t soft = 0;  // nonzero: every addition in integer arithmetic
  std::uint32_t pad0 = 0;
  std::uint32_t pad1 = 0;
};
static_assert(sizeof(PredictArgs) == 32);

// What a set was made for: batch capacity, columns, outputs, rows of the
// whole prediction.
struct BatchShape {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t k = 0;
  std::uint64_t total = 0;

  // Whether a set of this shape serves a call of shape `want`.
  bool serves(const BatchShape& want) const noexcept {
    return rows >= want.rows && cols == want.cols && k == want.k && total >= want.total;
  }
};

inline constexpr std::size_t kPooledSets = 8;

struct PredictionBuffers {
  std::vector<std::uint32_t> host_rows;  // rows x cols words
  GpuBuffer rows;                        // "prediction rows"
  GpuBuffer margins;                     // "prediction margins"
  GpuBuffer readback;                    // "prediction margins", k x total words
  GpuBuffer args;                        // "predict args"
  GpuBindGroup group;
  BatchShape shape;

  // A new set over `data` (a forest's buffers, or the probe's chain). No
  // error scope of its own: callers run it inside theirs. The first size
  // check that fails is returned.
  static Result<PredictionBuffers> allocate(const GpuContext& context, const ForestBuffers& data, BatchShape shape);
  // A pooled set of the forest that serves `shape`, else a new one made in
  // the step "allocating prediction buffers".
  static Result<PredictionBuffers> acquire(const GpuForest& forest, BatchShape shape);
  // Back to the forest's pool when it holds fewer than 8 sets, else dropped.
  static void release(const GpuForest& forest, PredictionBuffers set);
};

// The mutex-guarded list of pooled sets; the lock is held only to search,
// remove or append.
class PredictionBufferPool {
 public:
  // The first set (in pool order) that serves `shape`, removed by moving the
  // last set into its place.
  std::optional<PredictionBuffers> take(const BatchShape& shape);
  void put(PredictionBuffers set);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PredictionBuffers> sets_;
};

// One batch: queue writes of the rows, the batch's starting margins and the
// arguments, then the step "a gpu command" with one forest_predict pass and
// a copy of the batch's 4 x n_rows x k margin bytes into the read-back
// buffer at byte 4 x first_row x k.
Status submit_prediction_batch(const GpuContext& context, const PredictionBuffers& set, const PredictArgs& args,
                               std::span<const std::uint32_t> rows_words, std::span<const float> starting_margins,
                               std::uint64_t first_row);

}  // namespace tarnvelde::backend::gpu
