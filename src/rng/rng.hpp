#pragma once
// The random generator: xoshiro256++ seeded with the first four SplitMix64
// outputs of a u64 seed, and the SplitMix64 helpers that counter-based draws
// hash with. Plain state, no locking: use one stream per task.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarnvelde::rng {

__extension__ typedef unsigned __int128 u128;

inline constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 finaliser.
constexpr std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One SplitMix64 output from state x: mix(x + golden).
constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept { return mix(x + kGolden); }

// Output number i (1-based) of a SplitMix64 generator whose state starts at
// `state`: mix(state + i * golden).
constexpr std::uint64_t splitmix64_nth(std::uint64_t state, std::uint64_t i) noexcept {
  return mix(state + i * kGolden);
}

// The top 24 bits of x as a fraction in [0, 1), exact in f32.
constexpr float unit_f32(std::uint64_t x) noexcept {
  return static_cast<float>(x >> 40) * 0x1.0p-24f;
}
// The top 53 bits of x as a fraction in [0, 1).
constexpr double unit_f64(std::uint64_t x) noexcept {
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

class Rng {
 public:
  static constexpr Rng seed_from_u64(std::uint64_t seed) noexcept {
    Rng r;
    for (int k = 0; k < 4; ++k) r.s_[k] = splitmix64_nth(seed, static_cast<std::uint64_t>(k + 1));
    return r;
  }

  constexpr std::uint64_t next_u64() noexcept {
    const std::uint64_t out = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }

  constexpr double next_f64() noexcept { return unit_f64(next_u64()); }
  constexpr float next_f32() noexcept { return unit_f32(next_u64()); }

  // Uniform in [0, n), n >= 1: high half of the 128-bit product, rejecting
  // low halves below (2^64 - n) mod n.
  constexpr std::uint64_t below(std::uint64_t n) noexcept {
    u128 m = static_cast<u128>(next_u64()) * n;
    std::uint64_t lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
      const std::uint64_t t = (0 - n) % n;
      while (lo < t) {
        m = static_cast<u128>(next_u64()) * n;
        lo = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  // Fisher-Yates from the end: for i = len-1 .. 1 swap values[i] with
  // values[below(i + 1)].
  template <class T>
  constexpr void shuffle(std::span<T> values) noexcept {
    for (std::size_t i = values.size(); i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(below(i));
      std::swap(values[i - 1], values[j]);
    }
  }

  constexpr const std::uint64_t* state() const noexcept { return s_; }
  friend constexpr bool operator==(const Rng& a, const Rng& b) noexcept {
    return a.s_[0] == b.s_[0] && a.s_[1] == b.s_[1] && a.s_[2] == b.s_[2] && a.s_[3] == b.s_[3];
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t s_[4] = {0, 0, 0, 0};
};

}  // namespace tarnvelde::rng
