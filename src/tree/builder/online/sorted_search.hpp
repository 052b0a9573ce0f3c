#pragma once
// Where a value falls among ascending bins, tried first at a guessed index:
// the share of a bin range in a delta row's bins is found in two or three
// comparisons when the guess is close, and by a binary search otherwise.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarnvelde::tree::builder::online {

// The index of the first of the `len` ascending bins at `b` that is not
// below `v` (std::lower_bound's answer), tried at `guess` and the index
// after it first (inlined: the guess is right for nearly every row).
[[gnu::always_inline]] inline std::size_t first_not_below(const std::uint32_t* b, std::size_t len, std::size_t guess,
                                   std::uint32_t v) noexcept {
  std::size_t at = std::min(guess, len);
  if (at < len && b[at] < v) {
    ++at;
    if (at < len && b[at] < v) return static_cast<std::size_t>(std::lower_bound(b + at + 1, b + len, v) - b);
    return at;
  }
  if (at == 0 || b[at - 1] < v) return at;
  return static_cast<std::size_t>(std::lower_bound(b, b + at - 1, v) - b);
}

}  // namespace tarnvelde::tree::builder::online
