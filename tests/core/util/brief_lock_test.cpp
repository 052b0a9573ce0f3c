#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "util/brief_lock.hpp"

namespace tarnvelde::util {
namespace {

// Threads update a plain two-word record under the lock, some holding it
// for a few microseconds (waiters retry), one for much longer than the
// retries last (waiters block): no update is lost and no thread ever sees
// the two words apart.
TEST(BriefLock, ExcludesEveryOtherHolderWhetherWaitersRetryOrBlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  BriefLock lock;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::vector<int> torn(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::lock_guard<BriefLock> hold(lock);
        if (a != b) ++torn[t];
        const std::uint64_t v = a + 1;
        a = v;
        if (t == 0 && i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int k = 0; k < (i % 7) * 50; ++k) asm volatile("" ::: "memory");
        b = v;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(b, a);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(torn[t], 0) << "thread " << t;
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace tarnvelde::util
