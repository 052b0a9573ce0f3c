#pragma once
// A lock for sections held a microsecond or two (a few map operations, a
// list push) that every worker of a pool may enter node after node. A
// blocked std::mutex waiter sleeps and is woken by the holder, which takes
// tens of microseconds, many times the section itself; here a waiter first
// retries for a few microseconds, and only then blocks on the mutex, so that
// a holder that was pre-empted still lets the others sleep.

#include <mutex>

#include "util/cpu_relax.hpp"

namespace tarnvelde::util {

class BriefLock {
 public:
  // Retries before a waiter blocks; each one is a try and a pause of the
  // core (tens of cycles).
  static constexpr int kSpins = 256;

  void lock() noexcept {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
      cpu_relax();
    }
    mutex_.lock();
  }
  bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace tarnvelde::util
