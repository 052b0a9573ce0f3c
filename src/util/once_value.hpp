#pragma once
// once_value<compute>(): what `static const auto v = compute();` would keep,
// for a `compute` of no arguments that gives the same value at every call
// (a CPU feature, the machine's memory), without the guard a function-local
// static holds during its first initialisation. Threads making the first
// call at the same time each compute the value; no caller ever waits for
// another thread, so neither does a child made by fork while a thread of its
// parent was computing it.

#include <atomic>

namespace tarnvelde::util {

template <auto compute>
auto once_value() noexcept(noexcept(compute())) -> decltype(compute()) {
  using T = decltype(compute());
  static_assert(std::atomic<T>::is_always_lock_free, "once_value keeps values that fit a lock-free atomic");
  static constinit std::atomic<T> value{};
  static constinit std::atomic<bool> known{false};
  if (known.load(std::memory_order_acquire)) return value.load(std::memory_order_relaxed);
  const T v = compute();
  value.store(v, std::memory_order_relaxed);
  known.store(true, std::memory_order_release);
  return v;
}

}  // namespace tarnvelde::util
