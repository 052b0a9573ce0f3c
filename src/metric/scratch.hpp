#pragma once
// Per-call working memory of the metrics that need element-sized buffers
// (the curve sorts, buffered element-wise terms). A metric is evaluated once
// per round on the same evaluation set, so each thread keeps the last block
// it released and hands it out again: the buffers are neither mapped afresh
// nor faulted in page by page every round. A thread keeps one block of at
// most kScratchKeepBytes; larger requests are allocated and freed per call.
// A lease takes the block out of the thread's slot, so a nested lease on the
// same thread (a task stolen while waiting) gets a block of its own.

#include <cstddef>
#include <memory>

namespace tarnvelde::metric {

inline constexpr std::size_t kScratchKeepBytes = std::size_t{32} << 20;

class ScratchLease {
 public:
  // At least `bytes` bytes, uninitialised; carve() hands them out in order.
  explicit ScratchLease(std::size_t bytes);
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  // The next `count` elements of T, 64-byte aligned; the lease must have been
  // sized with bytes_for for every carve.
  template <class T>
  T* carve(std::size_t count) noexcept {
    T* out = reinterpret_cast<T*>(base_ + used_);
    used_ += bytes_for<T>(count);
    return out;
  }

  // Bytes one carve of `count` elements of T takes.
  template <class T>
  static constexpr std::size_t bytes_for(std::size_t count) noexcept {
    return (count * sizeof(T) + 63) / 64 * 64;
  }

 private:
  std::unique_ptr<std::byte[]> block_;
  std::size_t size_ = 0;
  std::byte* base_ = nullptr;  // block_ rounded up to 64 bytes
  std::size_t used_ = 0;
};

}  // namespace tarnvelde::metric
