#include "util/page_map.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace tarnvelde::util {

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: where the system has no huge pages to give, the mapping
  // keeps its small pages.
  if (bytes >= kHugePageMapMin) ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes < kHugePageMapMin) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

namespace {

// The one mapping kept by recycle_pages (null when none).
struct Recycled {
  std::mutex lock;
  void* p = nullptr;
  std::size_t bytes = 0;
};

Recycled& recycled() {
  static Recycled r;
  return r;
}

}  // namespace

void* map_recycled_pages(std::size_t bytes) {
  void* kept = nullptr;
  std::size_t kept_bytes = 0;
  {
    Recycled& r = recycled();
    const std::lock_guard<std::mutex> hold(r.lock);
    kept = std::exchange(r.p, nullptr);
    kept_bytes = std::exchange(r.bytes, 0);
  }
  if (kept != nullptr && kept_bytes == bytes) return kept;
  // A kept mapping of another size goes first, so that it never adds to the
  // memory the new one takes.
  unmap_pages(kept, kept_bytes);
  return map_pages(bytes);
}

void recycle_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kPageMapMin || bytes > kRecycleMax) {
    unmap_pages(p, bytes);
    return;
  }
  // Pages marked free stay mapped and, unless the system took them back
  // meanwhile, are written again without a fault.
  ::madvise(p, bytes, MADV_FREE);
  void* old = nullptr;
  std::size_t old_bytes = 0;
  {
    Recycled& r = recycled();
    const std::lock_guard<std::mutex> hold(r.lock);
    old = std::exchange(r.p, p);
    old_bytes = std::exchange(r.bytes, bytes);
  }
  unmap_pages(old, old_bytes);
}

}  // namespace tarnvelde::util
