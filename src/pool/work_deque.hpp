#pragma once
// Internal to the pool: the per-worker job deque (Chase-Lev). The owning
// worker pushes and pops at the bottom; other workers steal from the top.
//
// Slots hold pointers to jobs that live on their submitter's stack; the deque
// never owns them. Every slot is an atomic, so a thief that reads a slot the
// owner is rewriting sees a whole pointer and then fails its claim on `top`.
// Buffers only grow; a replaced buffer stays allocated until the deque is
// destroyed, because a slow thief may still read from it.
//
// The two race points (the owner taking the last job while a thief claims it)
// are ordered by sequentially consistent operations on `top` and `bottom`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnvelde::pool::detail {

template <class T>
class WorkDeque {
 public:
  enum class Steal : std::uint8_t { Empty, Success, Retry };

  explicit WorkDeque(std::size_t initial_capacity = 256) {
    std::size_t cap = 16;
    while (cap < initial_capacity) cap *= 2;
    buffers_.push_back(std::make_unique<Buffer>(cap));
    buffer_.store(buffers_.back().get(), std::memory_order_relaxed);
  }

  WorkDeque(const WorkDeque&) = delete;
  WorkDeque& operator=(const WorkDeque&) = delete;

  // Owner only. Returns true when the deque held no job before the push.
  // Throws std::bad_alloc when the buffer must grow and cannot; the deque is
  // then unchanged.
  bool push(T* item) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    if (b - t >= static_cast<std::int64_t>(buf->capacity())) buf = grow(buf, t, b);
    buf->at(b).store(item, std::memory_order_release);
    bottom_.store(b + 1, std::memory_order_release);
    return b - t <= 0;
  }

  // Owner only: the most recently pushed job, or nullptr.
  T* pop() noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Buffer* buf = buffer_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    T* item = buf->at(b).load(std::memory_order_relaxed);
    if (t == b) {
      // The last job: race the thieves for it.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        item = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_relaxed);
    }
    return item;
  }

  // Any thread: the oldest job. Retry means another thread won the race for
  // it; the deque may still hold jobs.
  Steal steal(T*& out) noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return Steal::Empty;
    Buffer* buf = buffer_.load(std::memory_order_acquire);
    T* item = buf->at(t).load(std::memory_order_acquire);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return Steal::Retry;
    }
    out = item;
    return Steal::Success;
  }

  // Approximate; exact only when no other thread touches the deque.
  bool empty() const noexcept {
    return bottom_.load(std::memory_order_acquire) <= top_.load(std::memory_order_acquire);
  }

 private:
  class Buffer {
   public:
    explicit Buffer(std::size_t cap)
        : mask_(cap - 1), slots_(std::make_unique<std::atomic<T*>[]>(cap)) {}
    std::size_t capacity() const noexcept { return mask_ + 1; }
    std::atomic<T*>& at(std::int64_t i) noexcept {
      return slots_[static_cast<std::size_t>(i) & mask_];
    }

   private:
    std::size_t mask_;
    std::unique_ptr<std::atomic<T*>[]> slots_;
  };

  Buffer* grow(Buffer* old, std::int64_t t, std::int64_t b) {
    buffers_.reserve(buffers_.size() + 1);
    auto bigger = std::make_unique<Buffer>(old->capacity() * 2);
    for (std::int64_t i = t; i < b; ++i)
      bigger->at(i).store(old->at(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    Buffer* raw = bigger.get();
    buffers_.push_back(std::move(bigger));
    buffer_.store(raw, std::memory_order_release);
    return raw;
  }

  alignas(128) std::atomic<std::int64_t> top_{0};
  alignas(128) std::atomic<std::int64_t> bottom_{0};
  std::atomic<Buffer*> buffer_{nullptr};
  std::vector<std::unique_ptr<Buffer>> buffers_;  // every buffer ever used; owner only
};

}  // namespace tarnvelde::pool::detail
