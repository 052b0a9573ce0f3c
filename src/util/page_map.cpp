#include "util/page_map.hpp"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace tarnvelde::util
