#include "util/page_map.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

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

// The one mapping kept by recycle_pages. Handed over by one atomic exchange,
// so that no lock is held that a fork could leave taken in the child.
struct Kept {
  void* p;
  std::size_t bytes;
};

std::atomic<Kept*> g_kept{nullptr};

// Unmaps a kept mapping and frees its record.
void drop(Kept* k) noexcept {
  if (k == nullptr) return;
  unmap_pages(k->p, k->bytes);
  delete k;
}

}  // namespace

void* map_recycled_pages(std::size_t bytes) {
  Kept* k = g_kept.exchange(nullptr, std::memory_order_acquire);
  if (k != nullptr && k->bytes == bytes) {
    void* p = k->p;
    delete k;
    return p;
  }
  // A kept mapping of another size goes first, so that it never adds to the
  // memory the new one takes.
  drop(k);
  return map_pages(bytes);
}

void recycle_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  Kept* k = bytes < kPageMapMin || bytes > kRecycleMax ? nullptr : new (std::nothrow) Kept{p, bytes};
  if (k == nullptr) {
    unmap_pages(p, bytes);
    return;
  }
  // Pages marked free stay mapped and, unless the system took them back
  // meanwhile, are written again without a fault.
  ::madvise(p, bytes, MADV_FREE);
  drop(g_kept.exchange(k, std::memory_order_acq_rel));
}

}  // namespace tarnvelde::util
