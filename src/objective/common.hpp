#pragma once
// Helpers every objective shares: the row-parallel driver of the gradient
// loops, the metadata length checks, the one-step Newton intercept and the
// weighted label mean.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::objective {

class Objective;

// Gradient loops stay on the calling thread below this many rows.
inline constexpr std::size_t kRowParallelThreshold = 16384;
// Rows per parallel chunk; the last chunk also takes the remainder.
inline constexpr std::size_t kRowChunk = 8192;

// The chunks [lo, hi) the driver runs for n rows, given whether it may run in
// parallel at all (several workers and consistent slice lengths). A single
// chunk [0, n) means a serial pass. n = 0 gives no chunk.
std::vector<std::pair<std::size_t, std::size_t>> row_chunks(std::size_t n, bool parallel);

// The row-parallel driver: body(lo, hi) over the rows [0, n). Runs body(0, n)
// on the calling thread when n < 16,384, when the current pool has one worker
// or when `lengths_ok` is false (the caller's slices do not have exactly the
// expected lengths); otherwise one task per chunk of row_chunks. Chunks write
// disjoint rows, so the result never depends on the chunking.
template <class F>
void for_each_row_chunk(std::size_t n, bool lengths_ok, F&& body) {
  if (n == 0) return;
  const bool parallel = lengths_ok && n >= kRowParallelThreshold && pool::current_num_threads() > 1;
  if (!parallel) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t n_chunks = n / kRowChunk;
  pool::for_each_index(0, n_chunks, [&](std::size_t c) {
    const std::size_t lo = c * kRowChunk;
    const std::size_t hi = (c + 1 == n_chunks) ? n : lo + kRowChunk;
    body(lo, hi);
  });
}

// Refuses bounds of Objective::gradient_rows outside [0, n] or off its
// alignment (an internal failure).
void check_gradient_rows(std::size_t n, std::size_t lo, std::size_t hi);

// Whether the slices of a one-label-per-output gradient call agree: n rows of
// k margins, n * k labels and pairs, and exactly one weight per row when
// weights are given (n = margins.size() / k).
bool gradient_lengths_agree(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights,
                            std::span<const GradientPair> out, std::size_t k = 1) noexcept;

// Checks that the view's labels, weights and label bounds have the lengths
// its row and target counts ask for; the first failing check is reported.
Status check_label_lengths(const data::InfoView& view);

// The weights repeated once per label element (row-major, as the labels);
// none when the view has no weights. Fails as check_label_lengths does, and
// when the view has no labels.
Result<std::optional<std::vector<float>>> expand_weights_per_target(const data::InfoView& view);

// One Newton step from margin 0 per output: -G_k / max(H_k, 1e-6) over the
// whole rows of k pairs, sums in f64 in row order. k must be at least 1.
std::vector<float> newton_intercept(std::span<const GradientPair> gradients, std::size_t n_outputs);

// The Newton intercept of `objective` on the view: [NaN] when the view's
// lengths are inconsistent (or it has rows but no labels), otherwise
// newton_intercept of the objective's gradient at all-zero margins.
std::vector<float> newton_intercept_of(const Objective& objective, const data::InfoView& view);

// The (weighted) mean of the labels, summed in f64 in row order and rounded
// to f32; 0 without labels or when the weights sum to zero or less.
float weighted_label_mean(std::span<const float> labels, std::optional<std::span<const float>> weights);

// The view's labels, an empty slice when it has none.
inline std::span<const float> labels_or_empty(const data::InfoView& view) noexcept {
  return view.labels ? *view.labels : std::span<const float>{};
}

}  // namespace tarnvelde::objective
