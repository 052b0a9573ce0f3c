/*
 * Exercises a cache of page-aligned memory blocks that keeps returned pages only while a
 * BlockCacheScope is open. Blocks go out through take_block and come back through give_block with
 * the size that was asked for, and cached_block_bytes shows what is held in between. The tests
 * cover size rounding, splitting and joining of free ranges, the limit on kept memory, use from
 * several threads, and vectors that allocate through the cache.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "util/block_cache.hpp"

namespace tarnvelde::util {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSlack = 8 * kMiB;

std::uint8_t* bytes_of(void* p) { return static_cast<std::uint8_t*>(p); }

TEST(BlockCache, BlocksAreWholePagesOfAtLeastTheSmallestCachedSize) {
  EXPECT_EQ(block_class_bytes(1), kCachedBlockMin);
  EXPECT_EQ(block_class_bytes(kCachedBlockMin), kCachedBlockMin);
  EXPECT_EQ(block_class_bytes(kCachedBlockMin + 1), kCachedBlockMin + kPage);
  EXPECT_EQ(block_class_bytes(3 * kMiB - 5), 3 * kMiB);
  // Rounding the largest size up to a page would wrap round to a tiny number, so it has to come
  // back unchanged.
  EXPECT_EQ(block_class_bytes(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
}

TEST(BlockCache, OutsideARunReturnedBlocksAreUnmapped) {
  void* b = take_block(kMiB);
  bytes_of(b)[kMiB - 1] = 7;  // the whole request is writable
  give_block(b, kMiB);
  EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST(BlockCache, ARunSplitsAndJoinsItsFreePagesAndDropsThemAtTheEnd) {
  {
    const BlockCacheScope outer;
    void* a = take_block(2 * kMiB);
    give_block(a, 2 * kMiB);
    EXPECT_EQ(cached_block_bytes(), 2 * kMiB);
    {
      const BlockCacheScope inner;
      // Two smaller requests take the two halves of the free range.
      void* b = take_block(kMiB - 100);
      EXPECT_EQ(b, a);
      // The request of 1 MiB less 100 bytes is rounded up to 256 whole pages, which leaves exactly
      // 1 MiB of the 2 MiB range.
      EXPECT_EQ(cached_block_bytes(), kMiB);
      void* c = take_block(kMiB);
      EXPECT_EQ(c, bytes_of(a) + kMiB);
      EXPECT_EQ(cached_block_bytes(), 0u);
      // Given back in either order, they join into one range again.
      give_block(c, kMiB);
      give_block(b, kMiB - 100);
      EXPECT_EQ(cached_block_bytes(), 2 * kMiB);
      // Only a joined range can serve 2 MiB at the old address; two separate halves of 1 MiB could
      // not.
      void* d = take_block(2 * kMiB);
      EXPECT_EQ(d, a);
      give_block(d, 2 * kMiB);
    }
    // The inner scope's end keeps the pages: the outer run is still open.
    EXPECT_EQ(cached_block_bytes(), 2 * kMiB);
  }
  EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST(BlockCache, KeepsTakenAndCachedWithinAQuarterOverTheMostTakenAtOnceAndEightMiB) {
  const BlockCacheScope run;
  std::vector<void*> blocks;
  std::size_t most = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    blocks.push_back(take_block((i + 1) * kMiB));
    // All eight blocks are held together, so the peak is 1 + 2 + ... + 8 = 36 MiB and the bound 36
    // + 9 + 8 = 53 MiB.
    most += (i + 1) * kMiB;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) give_block(blocks[i], (i + 1) * kMiB);
  EXPECT_GT(cached_block_bytes(), 0u);
  EXPECT_LE(cached_block_bytes(), most + most / 4 + kSlack);
  // A request larger than every free range is mapped afresh; the cache then
  // unmaps pages so that the total stays within the bound.
  void* big = take_block(80 * kMiB);
  // The peak is now 80 MiB and the bound 80 + 20 + 8 = 108 MiB. The 36 MiB from before plus these
  // 80 would make 116, so some pages must go; the two checks pin the rest to within one page of
  // the bound.
  const std::size_t peak = 80 * kMiB;
  give_block(big, 80 * kMiB);
  EXPECT_LE(cached_block_bytes(), peak + peak / 4 + kSlack);
  EXPECT_GE(cached_block_bytes(), peak + peak / 4 + kSlack - kPage);
}

TEST(BlockCache, BlocksTakenAtOnceByManyThreadsNeverOverlap) {
  const BlockCacheScope run;
  constexpr int kThreads = 4;
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(t + 1);
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      for (int op = 0; op < 600; ++op) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // A thread gives a block back in about 7 of 16 steps, and in any case once it holds seven.
        const bool give = !held.empty() && (held.size() > 6 || (state >> 60) < 7);
        if (give) {
          const std::size_t k = (state >> 20) % held.size();
          auto [p, n] = held[k];
          // The mark is recomputed from the thread and the size, so n must be the value used when
          // the block was filled.
          const auto mark = static_cast<std::uint8_t>(t * 31 + n % 251);
          // Every page of the block still holds what this thread wrote.
          for (std::size_t i = 0; i < n; i += kPage) bad[t] += p[i] != mark;
          bad[t] += p[n - 1] != mark;
          give_block(p, n);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          const std::size_t n = kCachedBlockMin + (state >> 33) % (3 * kMiB);
          auto* p = bytes_of(take_block(n));
          const auto mark = static_cast<std::uint8_t>(t * 31 + n % 251);
          for (std::size_t i = 0; i < n; i += kPage) p[i] = mark;
          p[n - 1] = mark;
          held.emplace_back(p, n);
        }
      }
      for (auto [p, n] : held) give_block(p, n);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(BlockCache, VectorsKeepTheirValuesAcrossGrowthAndReuse) {
  using List = std::vector<std::uint32_t, CachedBlockAllocator<std::uint32_t>>;
  // Outlives the vectors of all three rounds, so later rounds can be served from pages that
  // earlier ones gave back.
  const BlockCacheScope run;
  for (int round = 0; round < 3; ++round) {
    List small(100);  // below the cached size: operator new
    std::iota(small.begin(), small.end(), 0u);
    List list;
    for (std::uint32_t i = 0; i < 600'000; ++i) list.push_back(i * 3u);
    ASSERT_EQ(list.size(), 600'000u);
    for (std::uint32_t i = 0; i < 600'000; i += 997) ASSERT_EQ(list[i], i * 3u);
    EXPECT_EQ(small[99], 99u);
    // The copy has its own storage, and its last value must survive when the original's block is
    // released.
    List copy = list;
    list.clear();
    list.shrink_to_fit();
    EXPECT_EQ(copy[599'999], 599'999u * 3u);
  }
}

}  // namespace
}  // namespace tarnvelde::util
