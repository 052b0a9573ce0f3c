#pragma once
// A process-wide object behind a lock of its own (a cache, a table), made at
// its first use and never destroyed: threads may still use it while the
// process exits.
//
// A child made by fork inherits the object as the parent's threads left it:
// its lock possibly held by a thread that does not exist in the child, its
// contents possibly half changed. The child's fork hook therefore calls
// forget_in_forked_child, which leaves that object alone for good (never
// locked, read or freed again), and the child's first use makes a fresh
// one. Making one takes no lock either, so a child forked while a thread of
// its parent was making it makes its own as well.

#include <atomic>
#include <memory>

namespace tarnvelde::util {

template <class T>
class ProcessObject {
 public:
  constexpr ProcessObject() noexcept = default;
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  // The object, default-constructed at the first call. Threads racing for
  // the first call all get the one that was published first.
  T& get() {
    if (T* p = current_.load(std::memory_order_acquire)) return *p;
    auto made = std::make_unique<T>();
    T* published = nullptr;
    if (current_.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return *made.release();
    }
    return *published;
  }

  // The object when one has been made in this process, else null: for the
  // paths that must not allocate (with no object there is nothing to give
  // back to it).
  T* existing() const noexcept { return current_.load(std::memory_order_acquire); }

  // In a forked child, before it runs anything else: the inherited object
  // is abandoned (deliberately leaked) and the next get() makes a new one.
  void forget_in_forked_child() noexcept { current_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<T*> current_{nullptr};
};

}  // namespace tarnvelde::util
