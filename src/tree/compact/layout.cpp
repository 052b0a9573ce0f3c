#include "tree/compact/layout.hpp"

#include "error/internal.hpp"

namespace tarnvelde::tree::compact {

bool category_in_run(std::span<const std::uint32_t> categories, std::uint32_t begin,
                     std::uint32_t end, std::uint32_t c) {
  if (begin > end || end > categories.size()) [[unlikely]]
    error::index_out_of_bounds(end, categories.size());
  const std::uint32_t* p = categories.data() + begin;
  std::size_t n = end - begin;
  // Sixteen entries at a time without early exit (vectorises), then the rest.
  while (n >= 16) {
    unsigned found = 0;
    for (std::size_t i = 0; i < 16; ++i) found |= static_cast<unsigned>(p[i] == c);
    if (found) return true;
    p += 16;
    n -= 16;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == c) return true;
  }
  return false;
}

}  // namespace tarnvelde::tree::compact
