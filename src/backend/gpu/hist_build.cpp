// GpuHistogramBackend::build_histogram: one node's histogram on the GPU, or
// by the CPU walk when the GPU's sums could not be exact or anything fails.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "backend/gpu/exactness.hpp"
#include "backend/gpu/hist_backend.hpp"
#include "backend/gpu/hist_shape.hpp"

namespace tarnvelde::backend::gpu {

namespace {

using tree::hist::HistogramBin;
using Clock = std::chrono::steady_clock;

// Also moves t to now, so successive calls time adjacent steps without a gap.
double seconds_since(Clock::time_point& t) {
  const Clock::time_point now = Clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

// The gather kernel uses each entry as an index into the pairs, so the largest must be below
// n_rows: with 7 rows, a listing of {0, 7} is refused. An empty listing passes.
bool rows_below(std::span<const std::uint32_t> rows, std::uint64_t n_rows) {
  std::uint32_t largest = 0;
  for (std::uint32_t r : rows) largest = std::max(largest, r);
  return rows.empty() || largest < n_rows;
}

// Units to f64: exact, since every total is at most 2^53 units and the unit
// is a power of two.
void convert_units(std::span<HistogramBin> out, const GradientScale& grads,
                   const GradientScale& hess) {
  // A scale without an exponent has no unit, and its sums become 0.0 below. With a unit of 2^-3,
  // 20 units become 2.5.
  const double g_unit = grads.has_exponent() ? exponent_scale(grads.min_exponent) : 0.0;
  const double h_unit = hess.has_exponent() ? exponent_scale(hess.min_exponent) : 0.0;
  for (HistogramBin& bin : out) {
    // The bin holds the read-back (i64, i64) units in its 16 bytes.
    QuantizedPair units;
    // Both unit counts are copied out first, because writing grad_sum and hess_sum overwrites the
    // bytes they came from.
    std::memcpy(&units, &bin, sizeof(units));
    bin.grad_sum = grads.has_exponent() ? static_cast<double>(units.grad) * g_unit : 0.0;
    bin.hess_sum = hess.has_exponent() ? static_cast<double>(units.hess) * h_unit : 0.0;
  }
}

}  // namespace

void GpuHistogramBackend::build_histogram(const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const GradientPair> gradients,
                                          std::span<HistogramBin> out) const {
  if (build_on_gpu(binned, rows, gradients, out)) {
    // Relaxed order is enough, since the counter publishes no other data.
    gpu_builds_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // No lock is held here: the CPU walk runs on the pool.
  cpu_builds_.fetch_add(1, std::memory_order_relaxed);
  tree::hist::CpuHistogramBackend::instance().build_histogram(binned, rows, gradients, out);
}

bool GpuHistogramBackend::build_on_gpu(const data::BinnedIndex& binned,
                                       std::span<const std::uint32_t> rows,
                                       std::span<const GradientPair> gradients,
                                       std::span<HistogramBin> out,
                                       HistogramStepTimes* times) const {
  const std::uint64_t n = rows.size();
  if (n < kMinGpuRows) return false;
  // The uploaded store and the buffer sizes fit one shape only. The read-back fills 16 * bins_
  // bytes of out, and the row listing has room for rows_ entries, so both sizes must hold here.
  if (binned.n_rows != rows_ || binned.n_features != features_ || binned.total_bins() != bins_ ||
      out.size() != bins_ || n > rows_)
    return false;
  if (!rows_below(rows, rows_)) return false;
  if (gradients.size() != rows_) return false;

  const UploadKey key{gradients.data(), gradients.size()};
  std::shared_lock lock(gradient_mutex_);
  // The upload takes the same mutex exclusively, so the shared lock has to go first or this thread
  // would block itself. Another upload may slip in before the lock is taken again, hence the
  // second comparison; on a mismatch the node goes to the CPU.
  if (state_.key != key) {
    lock.unlock();
    upload_gradients(gradients, false);
    lock.lock();
    if (state_.key != key) return false;
  }
  // Copies, so that convert_units can still use them after the lock is released.
  const GradientScale grads = state_.grads;
  const GradientScale hess = state_.hess;
  if (!sums_are_exact(grads, n) || !sums_are_exact(hess, n)) return false;
  // Rounded up so the slices cover all rows: 10000 rows in 64 slices give 157 a slice, and the
  // last slice gets the remaining 109.
  const std::uint64_t rows_per_slice = (n + slices_ - 1) / slices_;
  // The scatter kernel adds 16-bit halves into 32-bit counters. Low halves reach 65535, so 65537
  // of them still fit and one more could wrap.
  if (rows_per_slice > slice_row_bound(grads, hess)) return false;

  auto acquired = HistogramBuffers::acquire(*pool_);
  if (!acquired) return false;
  HistogramBuffers set = std::move(*acquired);

  Clock::time_point t = Clock::now();
  const GpuContext& ctx = *context_;
  write_buffer(ctx, set.row_listing, 0, rows);
  const GatherArgs gather{static_cast<std::uint32_t>(n)};
  const ScatterArgs scatter{static_cast<std::uint32_t>(n),
                            static_cast<std::uint32_t>(rows_per_slice),
                            static_cast<std::uint32_t>(rows_),
                            static_cast<std::uint32_t>(bins_),
                            wide_ ? 1u : 0u};
  const MergeArgs merge{slices_, static_cast<std::uint32_t>(bins_)};
  write_buffer(ctx, set.gather_args, 0, std::span<const GatherArgs>(&gather, 1));
  write_buffer(ctx, set.scatter_args, 0, std::span<const ScatterArgs>(&scatter, 1));
  write_buffer(ctx, set.merge_args, 0, std::span<const MergeArgs>(&merge, 1));
  if (times) times->upload = seconds_since(t);

  const std::uint64_t hist_bytes = 16 * bins_;
  // Each dispatch reads what the one before wrote: gathered pairs, then partials, then the merged
  // histogram. The scatter grid has one workgroup per window in x and per slice in y, which the
  // kernel reads back as wg.x and wg.y.
  Status done = run_command_step(ctx, [&](CommandRecorder& rec) {
    rec.compute_pass({
        Dispatch{ctx.hist_gather, &set.gather, dispatch_grid(static_cast<std::uint32_t>(n))},
        Dispatch{ctx.hist_scatter, &set.scatter, Grid{window_count_, slices_, 1}},
        Dispatch{ctx.hist_merge, &set.merge, dispatch_grid(static_cast<std::uint32_t>(bins_))},
    });
    rec.copy_buffer(set.histogram, 0, set.staging, 0, hist_bytes);
  });
  if (times) times->dispatch = seconds_since(t);
  if (done) {
    static_assert(sizeof(HistogramBin) == sizeof(QuantizedPair));
    // The length is in 4-byte words: 1000 bins are 16000 bytes, or 4000 words.
    done = read_back_buffer(ctx, set.staging, out.data(), hist_bytes / 4);
    if (times) times->read_back = seconds_since(t);
  }
  // Runs after a failed command or read-back too, so the set returns to the pool either way. The
  // shared lock ends only now, when the GPU no longer needs the gradient buffer.
  HistogramBuffers::release(*pool_, std::move(set));
  lock.unlock();
  if (!done) return false;
  convert_units(out, grads, hess);
  if (times) times->convert = seconds_since(t);
  return true;
}

}  // namespace tarnvelde::backend::gpu
