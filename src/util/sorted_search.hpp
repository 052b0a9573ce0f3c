#pragma once
// Where a value falls among ascending values, searched from a guessed
// index: two or three comparisons when the guess is right or one short,
// otherwise outwards from the guess in doubling steps and then by halving
// within the last step.

#include <algorithm>
#include <cstddef>

namespace tarnvelde::util {

// The index of the first of the ascending b[from, to) that is not below `v`
// (std::lower_bound's answer; `to` when there is none), tried at `guess`
// and the index after it first (inlined: callers guess right for nearly
// every search).
template <class T, class V>
[[gnu::always_inline]] inline std::size_t first_not_below(const T* b, std::size_t from, std::size_t to,
                                                          std::size_t guess, const V& v) noexcept {
  const std::size_t at = std::clamp(guess, from, to);
  // The answer lies in [low, high]: every value before low is below v, and
  // b[high] (when high < to) is not.
  std::size_t low = from;
  std::size_t high = to;
  if (at < to && b[at] < v) {
    if (at + 1 == to || !(b[at + 1] < v)) return at + 1;
    low = at + 2;
    for (std::size_t step = 8; to - low > step; step *= 2) {
      const std::size_t probe = low + step;
      if (!(b[probe] < v)) {
        high = probe;
        break;
      }
      low = probe + 1;
    }
  } else {
    if (at == from || b[at - 1] < v) return at;
    high = at - 1;
    for (std::size_t step = 8; high - from > step; step *= 2) {
      const std::size_t probe = high - step;
      if (b[probe] < v) {
        low = probe + 1;
        break;
      }
      high = probe;
    }
  }
  return static_cast<std::size_t>(std::lower_bound(b + low, b + high, v) - b);
}

}  // namespace tarnvelde::util
