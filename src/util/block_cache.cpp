#include "util/block_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "util/brief_lock.hpp"
#include "util/process_object.hpp"

namespace tarnvelde::util {

namespace {

constexpr std::size_t kPage = 4096;

// Free page ranges, kept twice: by address, to join a returned range with
// its free neighbours, and by size, to find the smallest range a request
// fits in.
struct Cache {
  BriefLock mutex;
  std::map<std::uintptr_t, std::size_t> free_by_address;   // start -> bytes
  std::set<std::pair<std::size_t, std::uintptr_t>> free_by_size;  // (bytes, start)
  std::unordered_map<void*, std::size_t> taken;  // block -> its bytes
  std::size_t cached_bytes = 0;
  std::size_t taken_bytes = 0;
  std::size_t peak_taken = 0;  // since the first scope opened
  std::size_t open_scopes = 0;
};

// Never destroyed: blocks may be returned while statics are torn down. A
// forked child starts an empty cache of its own: the inherited one may be
// locked by a thread of the parent, or half changed by it. Blocks that the
// child inherited are then unknown to its cache, and returning one leaves it
// mapped.
constinit ProcessObject<Cache> g_cache;

Cache& cache() { return g_cache.get(); }

void unmap(std::uintptr_t start, std::size_t bytes) noexcept {
  ::munmap(reinterpret_cast<void*>(start), bytes);
}

// Cached bytes kept whatever the runs' size: small runs, whose lists change
// most from tree to tree against what they take, then never unmap and fault
// their pages in again.
constexpr std::size_t kKeptSlackBytes = std::size_t{8} << 20;

// What may stay mapped, taken and cached together: a quarter over the most
// the runs have had taken at once, and kKeptSlackBytes.
std::size_t mapped_limit(const Cache& c) noexcept {
  return c.peak_taken + c.peak_taken / 4 + kKeptSlackBytes;
}

void erase_free(Cache& c, std::map<std::uintptr_t, std::size_t>::iterator it) noexcept {
  c.free_by_size.erase({it->second, it->first});
  c.cached_bytes -= it->second;
  c.free_by_address.erase(it);
}

// Records [start, start + bytes) as one free range; when there is no room to
// record it, the range is unmapped instead.
void add_range(Cache& c, std::uintptr_t start, std::size_t bytes) noexcept {
  try {
    auto at = c.free_by_address.emplace(start, bytes).first;
    try {
      c.free_by_size.emplace(bytes, start);
    } catch (...) {
      c.free_by_address.erase(at);
      throw;
    }
    c.cached_bytes += bytes;
  } catch (...) {
    unmap(start, bytes);
  }
}

// Adds [start, start + bytes) to the free ranges, joined with the free
// ranges that touch it.
void insert_free(Cache& c, std::uintptr_t start, std::size_t bytes) noexcept {
  auto next = c.free_by_address.lower_bound(start);
  if (next != c.free_by_address.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      bytes += prev->second;
      erase_free(c, prev);
    }
  }
  if (next != c.free_by_address.end() && start + bytes == next->first) {
    bytes += next->second;
    erase_free(c, next);
  }
  add_range(c, start, bytes);
}

// Unmaps cached pages, from the ends of the largest free ranges, until what
// is mapped is within mapped_limit.
void trim(Cache& c) noexcept {
  const std::size_t limit = mapped_limit(c);
  while (!c.free_by_size.empty() && c.cached_bytes + c.taken_bytes > limit) {
    const auto [bytes, start] = *std::prev(c.free_by_size.end());
    const std::size_t excess = c.cached_bytes + c.taken_bytes - limit;
    const std::size_t cut = std::min(bytes, (excess + kPage - 1) / kPage * kPage);
    erase_free(c, c.free_by_address.find(start));
    unmap(start + (bytes - cut), cut);
    if (cut < bytes) add_range(c, start, bytes - cut);
  }
}

}  // namespace

std::size_t block_class_bytes(std::size_t bytes) noexcept {
  if (bytes < kCachedBlockMin) bytes = kCachedBlockMin;
  if (bytes > static_cast<std::size_t>(-1) - (kPage - 1)) return static_cast<std::size_t>(-1);
  return (bytes + kPage - 1) / kPage * kPage;
}

void* take_block(std::size_t bytes) {
  const std::size_t size = block_class_bytes(bytes);
  if (size == static_cast<std::size_t>(-1)) throw std::bad_alloc();
  Cache& c = cache();
  const std::lock_guard<BriefLock> lock(c.mutex);
  // The front of the smallest free range that holds the request; the rest
  // of that range stays free.
  void* block = nullptr;
  auto fit = c.free_by_size.lower_bound({size, 0});
  if (fit != c.free_by_size.end()) {
    const auto [range_bytes, start] = *fit;
    erase_free(c, c.free_by_address.find(start));
    if (range_bytes > size) add_range(c, start + size, range_bytes - size);
    block = reinterpret_cast<void*>(start);
  } else {
    block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
  }
  try {
    c.taken.emplace(block, size);
  } catch (...) {
    if (c.open_scopes == 0) {
      unmap(reinterpret_cast<std::uintptr_t>(block), size);
    } else {
      insert_free(c, reinterpret_cast<std::uintptr_t>(block), size);
      trim(c);
    }
    throw;
  }
  c.taken_bytes += size;
  c.peak_taken = std::max(c.peak_taken, c.taken_bytes);
  return block;
}

void give_block(void* block, std::size_t) noexcept {
  if (block == nullptr) return;
  Cache* made = g_cache.existing();
  if (made == nullptr) return;  // a block the child of a fork inherited
  Cache& c = *made;
  const std::lock_guard<BriefLock> lock(c.mutex);
  auto it = c.taken.find(block);
  if (it == c.taken.end()) return;  // not a block of this cache
  const std::size_t size = it->second;
  c.taken.erase(it);
  c.taken_bytes -= size;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  if (c.open_scopes == 0) {
    unmap(start, size);
    return;
  }
  insert_free(c, start, size);
  trim(c);
}

std::size_t cached_block_bytes() noexcept {
  Cache* c = g_cache.existing();
  if (c == nullptr) return 0;
  const std::lock_guard<BriefLock> lock(c->mutex);
  return c->cached_bytes;
}

void forget_block_cache_in_forked_child() noexcept { g_cache.forget_in_forked_child(); }

BlockCacheScope::BlockCacheScope() noexcept {
  Cache& c = cache();
  const std::lock_guard<BriefLock> lock(c.mutex);
  ++c.open_scopes;
}

BlockCacheScope::~BlockCacheScope() {
  Cache& c = cache();
  std::map<std::uintptr_t, std::size_t> dropped;
  {
    const std::lock_guard<BriefLock> lock(c.mutex);
    if (--c.open_scopes > 0) return;
    dropped.swap(c.free_by_address);
    c.free_by_size.clear();
    c.cached_bytes = 0;
    c.peak_taken = c.taken_bytes;
  }
  for (const auto& [start, bytes] : dropped) unmap(start, bytes);
}

}  // namespace tarnvelde::util
