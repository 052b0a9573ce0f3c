#pragma once
// Histogram buffers that a replaced online cache no longer uses, kept for
// the first changes of the next update of the same tree: a node's copy is
// then written over pages that are already mapped instead of a fresh
// allocation that the system must fault in and clear. Refilled by one
// thread while nothing takes; taken from by any number of threads at once.

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnvelde::tree::builder::online {

class SpareHistograms {
 public:
  SpareHistograms() = default;
  // Moved only while nothing takes.
  SpareHistograms(SpareHistograms&& other) noexcept
      : buffers_(std::move(other.buffers_)), next_(other.next_.load(std::memory_order_relaxed)) {}
  SpareHistograms& operator=(SpareHistograms&& other) noexcept {
    buffers_ = std::move(other.buffers_);
    next_.store(other.next_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Drops the spares left and keeps `buffers` instead.
  void refill(std::vector<std::vector<double>> buffers) noexcept {
    buffers_ = std::move(buffers);
    next_.store(0, std::memory_order_relaxed);
  }

  // A spare of `size` values (its contents unspecified), or an empty
  // buffer when none is left; a spare of another size is dropped.
  std::vector<double> take(std::size_t size) noexcept {
    for (;;) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= buffers_.size()) return {};
      std::vector<double> b = std::move(buffers_[i]);
      if (b.size() == size) return b;
    }
  }

  // Bytes of the spares not taken yet (while nothing takes).
  std::size_t bytes() const noexcept {
    std::size_t total = 0;
    for (std::size_t i = next_.load(std::memory_order_relaxed); i < buffers_.size(); ++i)
      total += buffers_[i].size() * sizeof(double);
    return total;
  }

 private:
  std::vector<std::vector<double>> buffers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarnvelde::tree::builder::online
