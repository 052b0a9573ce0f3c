/*
 * Supplies the buffers of a batched prediction and sends its batches to the GPU. A call acquires a
 * set, taken from the forest's pool or newly allocated, submits its batches one after another
 * through the same row and margin buffers, reads the collected margins back once and then releases
 * the set. Taking a set moves it out of the pool, so two calls cannot share one, and the pool's
 * mutex covers only the list itself.
 */
#include "backend/gpu/prediction_buffers.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "backend/gpu/context.hpp"
#include "backend/gpu/forest.hpp"
#include "data/alloc.hpp"
#include "error/internal.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// max(16, 4 x a x b) bytes; a product past u64 saturates, so the size check
// refuses it.
std::uint64_t word_buffer_size(std::uint64_t a, std::uint64_t b) {
  std::uint64_t words = 0;
  std::uint64_t bytes = 0;
  // One row by one column is 4 bytes and becomes 16; 64 by 1 stays 256. With no columns the size
  // is still 16, so the binding gets a non-empty buffer.
  if (__builtin_mul_overflow(a, b, &words) || __builtin_mul_overflow(words, std::uint64_t{4}, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max<std::uint64_t>(16, bytes);
}

}  // namespace

Result<PredictionBuffers> PredictionBuffers::allocate(const GpuContext& context, const ForestBuffers& data,
                                                      BatchShape shape) {
  PredictionBuffers set;
  set.shape = shape;
  auto rows = create_storage_buffer(context, "prediction rows", word_buffer_size(shape.rows, shape.cols), false);
  // An early return destroys `set`, which gives up the buffers already made.
  if (!rows) return fail(std::move(rows.error()));
  set.rows = std::move(*rows);
  auto margins = create_storage_buffer(context, "prediction margins", word_buffer_size(shape.rows, shape.k), true);
  if (!margins) return fail(std::move(margins.error()));
  set.margins = std::move(*margins);
  // Sized by the whole prediction, not the batch: for 1000 rows in batches of 300 with k = 2 this
  // is 8000 bytes, while the margins buffer has 2400.
  auto readback = create_readback_buffer(context, "prediction margins", word_buffer_size(shape.k, shape.total));
  if (!readback) return fail(std::move(readback.error()));
  set.readback = std::move(*readback);
  set.args = create_uniform_buffer(context, "predict args", sizeof(PredictArgs));
  // The order must match bindings 0 to 6 of forest_predict. The group names this forest's data
  // buffers, so a set can only be reused for the same forest.
  set.group = bind_buffers(context, context.forest_predict,
                           {&set.args, &data.nodes, &data.categories, &data.leaf_vectors, &data.trees, &set.rows,
                            &set.margins});
  set.host_rows = data::detail::alloc_vector<std::uint32_t>(
      data::detail::alloc_product(static_cast<std::size_t>(shape.rows), static_cast<std::size_t>(shape.cols)), 0u);
  return set;
}

Result<PredictionBuffers> PredictionBuffers::acquire(const GpuForest& forest, BatchShape shape) {
  // A pooled set may be larger than asked for, so callers work with their own row counts and not
  // with `set.shape`.
  if (auto pooled = forest.buffer_pool().take(shape)) return std::move(*pooled);
  return run_scoped_step(forest.context(), "allocating prediction buffers",
                         [&] { return allocate(forest.context(), forest.buffers(), shape); });
}

void PredictionBuffers::release(const GpuForest& forest, PredictionBuffers set) {
  forest.buffer_pool().put(std::move(set));
}

std::optional<PredictionBuffers> PredictionBufferPool::take(const BatchShape& shape) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    if (!sets_[i].shape.serves(shape)) continue;
    PredictionBuffers found = std::move(sets_[i]);
    // The test avoids moving the last set onto itself when it is the one taken.
    if (i + 1 != sets_.size()) sets_[i] = std::move(sets_.back());
    sets_.pop_back();
    return found;
  }
  return std::nullopt;
}

void PredictionBufferPool::put(PredictionBuffers set) {
  std::unique_lock lock(mutex_);
  if (sets_.size() >= kPooledSets) {
    lock.unlock();
    return;  // `set` releases its buffers here, outside the lock
  }
  try {
    sets_.push_back(std::move(set));
  } catch (const std::bad_alloc&) {
    // A set that cannot be pooled is simply released.
  }
}

std::size_t PredictionBufferPool::size() const {
  std::lock_guard lock(mutex_);
  return sets_.size();
}

Status submit_prediction_batch(const GpuContext& context, const PredictionBuffers& set, const PredictArgs& args,
                               std::span<const std::uint32_t> rows_words, std::span<const float> starting_margins,
                               std::uint64_t first_row) {
  const std::uint64_t m = args.n_rows;
  const std::uint64_t k = args.k;
  TARNVELDE_ASSERT(rows_words.size() == m * args.n_cols && starting_margins.size() == m * k,
                   "a prediction batch's rows and margins match its arguments");
  // Without columns there are no row words to write, yet the margins and arguments still go out.
  if (!rows_words.empty()) write_buffer(context, set.rows, 0, rows_words);
  write_buffer(context, set.margins, 0, starting_margins);
  write_buffer(context, set.args, 0, std::span<const PredictArgs>(&args, 1));
  const std::uint64_t bytes = 4 * m * k;
  // Batches land back to back: with k = 2, a batch of 300 rows starting at row 600 copies 2400
  // bytes to byte 4800.
  const std::uint64_t offset = 4 * first_row * k;
  TARNVELDE_ASSERT(offset + bytes <= set.readback.size(), "a prediction batch lies inside the read-back buffer");
  return run_command_step(context, [&](CommandRecorder& rec) {
    rec.compute_pass({Dispatch{context.forest_predict, &set.group, dispatch_grid(args.n_rows)}});
    // The margins buffer is both the input and the result of the pass, so the copy has to be
    // recorded after it.
    rec.copy_buffer(set.margins, 0, set.readback, offset, bytes);
  });
}

}  // namespace tarnvelde::backend::gpu
