#pragma once
// GpuHistogramBackend: node histograms summed on the GPU in exact fixed
// point, for the histogram tree builder.
//
// Set-up uploads the feature-major bin store and the bin windows once per
// training run. Each tree's gradient pairs are quantized to integer units
// and uploaded once (prepare_gradients). A node is built on the GPU only
// when its sums are certain to be exact; its bins then equal the CPU walk's
// bit for bit. Small nodes, nodes that do not match the uploaded data, sums
// that could lose exactness and every GPU failure go to the CPU walk,
// silently.
//
// Locking: the gradient state sits behind a readers-writer lock. Node builds
// hold it shared from the key comparison to the end of their GPU work; an
// upload takes it exclusively only to swap in pairs it quantized beforehand.
// No lock is held while work runs on the thread pool: a worker waiting for a
// parallel pass may pick up another node build, which takes the lock itself.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "backend/gpu/buffers.hpp"
#include "backend/gpu/context.hpp"
#include "backend/gpu/gradient_scale.hpp"
#include "backend/gpu/hist_buffers.hpp"
#include "data/ghist.hpp"
#include "error/error.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::backend::gpu {

// Counts of how nodes were built, for tests and benchmarks.
struct HistogramBuildCounts {
  std::uint64_t gpu = 0;
  std::uint64_t cpu = 0;
  std::uint64_t uploads = 0;
};

// The durations of the last GPU node build's steps, in seconds.
struct HistogramStepTimes {
  double upload = 0.0;     // row listing and argument writes
  double dispatch = 0.0;   // the command: gather, scatter, merge and the copy
  double read_back = 0.0;  // mapping and copying the merged bins
  double convert = 0.0;    // units to f64
};

// Host copy of one upload's quantized pairs; resizing leaves them unwritten.
using QuantizedStaging = std::vector<QuantizedPair, data::DefaultInitAllocator<QuantizedPair>>;

class GpuHistogramBackend final : public tree::hist::HistogramBackend {
 public:
  // The backend for `binned`: the process's GPU context (its kept failure),
  // then the size checks, the uploads of the bin store and the windows, the
  // gradient buffer and the first pooled buffer set.
  static Result<std::unique_ptr<GpuHistogramBackend>> create(const data::BinnedIndex& binned);

  void build_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                       std::span<const GradientPair> gradients,
                       std::span<tree::hist::HistogramBin> out) const override;
  // Uploads the tree's pairs, even when they were uploaded last.
  void prepare_gradients(const data::BinnedIndex& binned,
                         std::span<const GradientPair> gradients) override;

  // Quantizes and uploads `gradients` unless `force` is off and they are the
  // slice (address and length) uploaded last. A slice of other than R pairs
  // clears the upload, so its nodes are built on the CPU.
  void upload_gradients(std::span<const GradientPair> gradients, bool force) const;

  // The GPU work of one node, with the eligibility tests; false when the
  // node must be built on the CPU (nothing in `out` is then meaningful).
  bool build_on_gpu(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> gradients,
                    std::span<tree::hist::HistogramBin> out,
                    HistogramStepTimes* times = nullptr) const;

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t features() const noexcept { return features_; }
  std::uint64_t bins() const noexcept { return bins_; }
  std::uint32_t slices() const noexcept { return slices_; }
  std::uint32_t windows() const noexcept { return window_count_; }
  bool wide() const noexcept { return wide_; }
  // The scales of the last upload (empty when it was cleared).
  std::pair<GradientScale, GradientScale> scales() const;
  HistogramBuildCounts counts() const;
  std::size_t pooled_sets() const { return pool_->pooled(); }

  GpuHistogramBackend(const GpuHistogramBackend&) = delete;
  GpuHistogramBackend& operator=(const GpuHistogramBackend&) = delete;
  ~GpuHistogramBackend() override;

 private:
  GpuHistogramBackend() = default;

  struct UploadKey {
    const GradientPair* data = nullptr;
    std::size_t size = 0;  // 0: nothing uploaded
    friend bool operator==(const UploadKey&, const UploadKey&) = default;
  };
  // Guarded by gradient_mutex_.
  struct GpuGradientState {
    UploadKey key;
    GradientScale grads;
    GradientScale hess;
    // Counts the uploads begun; only the latest one begun may fill the
    // buffer, so an upload overtaken by a newer one never installs older
    // pairs.
    std::uint64_t generation = 0;
  };

  QuantizedStaging take_staging() const;
  void give_back_staging(QuantizedStaging staging) const;

  const GpuContext* context_ = nullptr;
  std::uint64_t rows_ = 0;      // R
  std::uint64_t features_ = 0;  // F
  std::uint64_t bins_ = 0;      // B
  std::uint32_t slices_ = 1;    // S
  std::uint32_t window_count_ = 0;
  bool wide_ = false;
  // Fixed after set-up.
  GpuBuffer bin_store_;
  GpuBuffer windows_;
  GpuBuffer gradient_buffer_;  // "gradient pairs": R quantized pairs

  mutable std::shared_mutex gradient_mutex_;
  mutable GpuGradientState state_;
  // Host copies of quantized pairs, reused by every upload.
  mutable std::mutex staging_mutex_;
  mutable std::vector<QuantizedStaging> staging_;

  std::unique_ptr<HistogramBufferPool> pool_;

  mutable std::atomic<std::uint64_t> gpu_builds_{0};
  mutable std::atomic<std::uint64_t> cpu_builds_{0};
  mutable std::atomic<std::uint64_t> uploads_{0};
};

}  // namespace tarnvelde::backend::gpu
