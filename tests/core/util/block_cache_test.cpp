#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "util/block_cache.hpp"

namespace tarnvelde::util {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(BlockCache, SizeClassesHoldTheRequestWithinAnEighth) {
  std::size_t previous = 0;
  for (std::size_t bytes = kCachedBlockMin; bytes < 64 * kMiB; bytes = bytes * 9 / 8 + 12'345) {
    const std::size_t c = block_class_bytes(bytes);
    EXPECT_GE(c, bytes);
    EXPECT_LE(c, bytes + bytes / 8) << bytes;
    EXPECT_EQ(c % kPage, 0u) << bytes;
    EXPECT_GE(c, previous);
    previous = c;
  }
  EXPECT_EQ(block_class_bytes(1), block_class_bytes(kCachedBlockMin));
}

TEST(BlockCache, OutsideARunReturnedBlocksAreUnmapped) {
  void* b = take_block(kMiB);
  static_cast<std::uint8_t*>(b)[kMiB - 1] = 7;  // the whole request is writable
  give_block(b, kMiB);
  EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST(BlockCache, ARunReusesItsBlocksAndDropsThemAtTheEnd) {
  {
    const BlockCacheScope outer;
    void* a = take_block(2 * kMiB);
    give_block(a, 2 * kMiB);
    EXPECT_EQ(cached_block_bytes(), block_class_bytes(2 * kMiB));
    {
      const BlockCacheScope inner;
      // A smaller request takes the cached block when it is at most twice
      // as large; a much smaller one gets a block of its own.
      void* b = take_block(2 * kMiB - 100'000);
      EXPECT_EQ(b, a);
      EXPECT_EQ(cached_block_bytes(), 0u);
      void* small = take_block(kMiB / 2);
      EXPECT_NE(small, a);
      give_block(small, kMiB / 2);
      give_block(b, 2 * kMiB - 100'000);
    }
    // The inner scope's end keeps the blocks: the outer run is still open.
    EXPECT_GT(cached_block_bytes(), 0u);
  }
  EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST(BlockCache, KeepsAtMostHalfAgainTheMostTakenAtOnce) {
  const BlockCacheScope run;
  std::vector<void*> blocks;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t bytes = (i + 1) * kMiB;
    blocks.push_back(take_block(bytes));
    taken += block_class_bytes(bytes);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) give_block(blocks[i], (i + 1) * kMiB);
  EXPECT_GT(cached_block_bytes(), 0u);
  EXPECT_LE(2 * cached_block_bytes(), 3 * taken);
}

TEST(BlockCache, VectorsKeepTheirValuesAcrossGrowthAndReuse) {
  using List = std::vector<std::uint32_t, CachedBlockAllocator<std::uint32_t>>;
  const BlockCacheScope run;
  for (int round = 0; round < 3; ++round) {
    List small(100);  // below the cached size: operator new
    std::iota(small.begin(), small.end(), 0u);
    List list;
    for (std::uint32_t i = 0; i < 600'000; ++i) list.push_back(i * 3u);
    ASSERT_EQ(list.size(), 600'000u);
    for (std::uint32_t i = 0; i < 600'000; i += 997) ASSERT_EQ(list[i], i * 3u);
    EXPECT_EQ(small[99], 99u);
    List copy = list;
    list.clear();
    list.shrink_to_fit();
    EXPECT_EQ(copy[599'999], 599'999u * 3u);
  }
}

}  // namespace
}  // namespace tarnvelde::util
