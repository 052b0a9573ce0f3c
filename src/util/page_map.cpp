#include "util/page_map.hpp"

#include <sys/mman.h>

namespace tarnvelde::util {

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: where the system has no huge pages to give, the mapping
  // keeps its small pages.
  if (bytes >= kHugePageMapMin) ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace tarnvelde::util
