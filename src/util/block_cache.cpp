#include "util/block_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarnvelde::util {

namespace {

struct Cache {
  std::mutex mutex;
  std::multimap<std::size_t, void*> free_blocks;      // by bytes
  std::unordered_map<void*, std::size_t> taken;        // block -> its bytes
  std::size_t cached_bytes = 0;
  std::size_t taken_bytes = 0;
  std::size_t peak_taken = 0;  // since the first scope opened
  std::size_t open_scopes = 0;
};

Cache& cache() {
  // Never destroyed: blocks may be returned while statics are torn down.
  static Cache* c = new Cache();
  return *c;
}

void unmap(void* block, std::size_t class_bytes) noexcept { ::munmap(block, class_bytes); }

}  // namespace

std::size_t block_class_bytes(std::size_t bytes) noexcept {
  if (bytes < kCachedBlockMin) bytes = kCachedBlockMin;
  const unsigned top = static_cast<unsigned>(std::bit_width(bytes)) - 1;  // 2^top <= bytes
  const std::size_t step = std::size_t{1} << (top - 3);
  if (bytes > static_cast<std::size_t>(-1) - step) return static_cast<std::size_t>(-1);
  return (bytes + step - 1) / step * step;
}

void* take_block(std::size_t bytes) {
  const std::size_t size = block_class_bytes(bytes);
  if (size == static_cast<std::size_t>(-1)) throw std::bad_alloc();
  Cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  // The smallest cached block that holds the request, when it is at most
  // twice as large.
  void* block = nullptr;
  std::size_t block_bytes = size;
  auto it = c.free_blocks.lower_bound(size);
  if (it != c.free_blocks.end() && it->first / 2 <= size) {
    block = it->second;
    block_bytes = it->first;
    c.free_blocks.erase(it);
    c.cached_bytes -= block_bytes;
  } else {
    block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
  }
  try {
    c.taken.emplace(block, block_bytes);
  } catch (...) {
    unmap(block, block_bytes);
    throw;
  }
  c.taken_bytes += block_bytes;
  c.peak_taken = std::max(c.peak_taken, c.taken_bytes);
  return block;
}

void give_block(void* block, std::size_t) noexcept {
  if (block == nullptr) return;
  Cache& c = cache();
  std::size_t size = 0;
  {
    const std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.taken.find(block);
    if (it == c.taken.end()) return;  // not a block of this cache
    size = it->second;
    c.taken.erase(it);
    c.taken_bytes -= size;
    // Kept while a run is open and the cache holds less than the most the
    // runs have had out at once.
    if (c.open_scopes > 0 && 2 * (c.cached_bytes + size) <= 3 * c.peak_taken) {
      try {
        c.free_blocks.emplace(size, block);
        c.cached_bytes += size;
        return;
      } catch (...) {
        // No room to remember the block: unmap it below.
      }
    }
  }
  unmap(block, size);
}

std::size_t cached_block_bytes() noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.cached_bytes;
}

BlockCacheScope::BlockCacheScope() noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  ++c.open_scopes;
}

BlockCacheScope::~BlockCacheScope() {
  Cache& c = cache();
  std::multimap<std::size_t, void*> dropped;
  {
    const std::lock_guard<std::mutex> lock(c.mutex);
    if (--c.open_scopes > 0) return;
    dropped.swap(c.free_blocks);
    c.cached_bytes = 0;
    c.peak_taken = c.taken_bytes;
  }
  for (const auto& [size, block] : dropped) unmap(block, size);
}

}  // namespace tarnvelde::util
