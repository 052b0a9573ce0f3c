/*
 * Tells whether n elements fit in RAM plus swap, counting a product that overflows 64 bits as too
 * large.
 */
#include "diffusion/buffers.hpp"

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "util/once_value.hpp"

namespace tarnvelde::diffusion {

namespace {

// RAM and swap in bytes, or the largest count when unknown.
std::uint64_t machine_memory() noexcept {
#if defined(__linux__)
  struct sysinfo info {};
  if (sysinfo(&info) == 0 && info.mem_unit > 0) {
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    if (!__builtin_add_overflow(static_cast<std::uint64_t>(info.totalram), static_cast<std::uint64_t>(info.totalswap),
                                &total) &&
        !__builtin_mul_overflow(total, static_cast<std::uint64_t>(info.mem_unit), &bytes))
      return bytes;
  }
#endif
  // Reached on other platforms, when sysinfo fails, or when the total overflows; with this limit
  // fits_in_memory refuses only products that overflow, so an unknown size does not block
  // allocations.
  return ~std::uint64_t{0};
}

}  // namespace

bool fits_in_memory(std::uint64_t n, std::size_t size) noexcept {
  const std::uint64_t limit = util::once_value<machine_memory>();
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(n, static_cast<std::uint64_t>(size), &bytes) && bytes <= limit;
}

}  // namespace tarnvelde::diffusion
