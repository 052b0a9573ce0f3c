#pragma once
// A cache filled at most once: the first reader that needs the value builds
// it while later arrivals wait; afterwards it is read without locking.
// Emptying needs exclusive access to the owner. A copy shares the built
// value (it is immutable).

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnvelde::model {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) { adopt(other.shared()); }
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) adopt(other.shared());
    return *this;
  }
  OnceCell(OnceCell&& other) noexcept { adopt(other.shared()); }
  OnceCell& operator=(OnceCell&& other) noexcept {
    if (this != &other) adopt(other.shared());
    return *this;
  }

  // The value, built by make() (returning T) on first use. A make() that
  // throws leaves the cell empty.
  template <class F>
  const T& get_or_init(F&& make) const {
    if (const T* p = ready_.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      value_ = std::make_shared<const T>(make());
      ready_.store(value_.get(), std::memory_order_release);
    }
    return *value_;
  }

  // The built value, or null.
  std::shared_ptr<const T> shared() const {
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  bool filled() const noexcept { return ready_.load(std::memory_order_acquire) != nullptr; }

  // Drops the value (exclusive access).
  void reset() noexcept { adopt(nullptr); }

  // Sets the value (exclusive access).
  void adopt(std::shared_ptr<const T> value) noexcept {
    value_ = std::move(value);
    ready_.store(value_.get(), std::memory_order_release);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
  mutable std::atomic<const T*> ready_{nullptr};
};

}  // namespace tarnvelde::model
