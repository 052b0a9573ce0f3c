#pragma once
// Large buffers that training makes and drops many times over (the row lists
// of tree nodes, partition scratch), mapped from the system and, while a
// training run is under way, kept after use for later requests instead of
// going back to the C allocator.
//
// The C allocator keeps the freed buffers of each thread in that thread's own
// arena, so a pool of workers dropping buffers of changing sizes ends up
// holding the free space of every worker at once. One cache shared by every
// thread keeps the returned pages as free ranges: a returned block joins the
// free ranges next to it, and a request takes the front of the smallest free
// range that holds it, so pages written once serve requests of any size
// without being faulted in again. What is taken and cached together stays
// within a quarter over the most the runs have had taken at once, plus
// 8 MiB; past that,
// cached pages are unmapped from the ends of the largest free ranges. When
// the last open BlockCacheScope closes, every cached page is unmapped;
// outside any scope a returned block is unmapped at once.

#include <cstddef>

#include "util/large_block_allocator.hpp"

namespace tarnvelde::util {

// Requests below this many bytes go to operator new.
inline constexpr std::size_t kCachedBlockMin = std::size_t{16} << 10;

// The bytes of the block a request of `bytes` receives: at least
// kCachedBlockMin, rounded up to whole pages.
std::size_t block_class_bytes(std::size_t bytes) noexcept;

// A block of block_class_bytes(bytes) bytes, page aligned, contents
// unspecified; std::bad_alloc when the system refuses.
void* take_block(std::size_t bytes);
// Returns a block of take_block(bytes) with the same `bytes`.
void give_block(void* block, std::size_t bytes) noexcept;

// The bytes cached now (for tests and reports).
std::size_t cached_block_bytes() noexcept;

// The fork hook's step for the cache, in a forked child before it runs
// anything else: the child's later requests go to a new, empty cache.
void forget_block_cache_in_forked_child() noexcept;

// Blocks are kept between uses while at least one scope is open.
class BlockCacheScope {
 public:
  BlockCacheScope() noexcept;
  ~BlockCacheScope();
  BlockCacheScope(const BlockCacheScope&) = delete;
  BlockCacheScope& operator=(const BlockCacheScope&) = delete;
};

struct CachedBlockSource {
  static constexpr std::size_t kMinBytes = kCachedBlockMin;
  static void* take(std::size_t bytes) { return take_block(bytes); }
  static void give(void* p, std::size_t bytes) noexcept { give_block(p, bytes); }
};

// A vector allocator over the cache for requests of kCachedBlockMin bytes
// and more (sizing a list does not write it).
template <class T>
using CachedBlockAllocator = LargeBlockAllocator<T, CachedBlockSource>;

}  // namespace tarnvelde::util
