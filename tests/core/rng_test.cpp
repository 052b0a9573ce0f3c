#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "rng/rng.hpp"

namespace tarnvelde::rng {
namespace {

// Reference SplitMix64 generator, written the textbook way.
struct SplitMix64 {
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

TEST(Rng, SeedIsTheFirstFourSplitMix64Outputs) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xffffffffffffffffULL}) {
    SplitMix64 sm{seed};
    const Rng r = Rng::seed_from_u64(seed);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.state()[k], sm.next()) << seed << " word " << k;
  }
  // Seed 0 gives a usable, non-zero state; its first word is a known constant.
  EXPECT_EQ(Rng::seed_from_u64(0).state()[0], 0xe220a8397b1dcdafULL);
  EXPECT_EQ(splitmix64_nth(7, 3), mix(7 + 3 * kGolden));
}

TEST(Rng, Xoshiro256PlusPlusStep) {
  // Step written out against a state of our choosing.
  Rng r = Rng::seed_from_u64(0);
  std::array<std::uint64_t, 4> s{};
  for (int k = 0; k < 4; ++k) s[k] = r.state()[k];
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t want = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45);
    ASSERT_EQ(r.next_u64(), want) << i;
  }
}

TEST(Rng, UnitDraws) {
  Rng a = Rng::seed_from_u64(9), b = Rng::seed_from_u64(9);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = b.next_u64();
    const double d = a.next_f64();
    EXPECT_EQ(d, static_cast<double>(x >> 11) / 9007199254740992.0);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  Rng c = Rng::seed_from_u64(9), e = Rng::seed_from_u64(9);
  EXPECT_EQ(c.next_f32(), static_cast<float>(e.next_u64() >> 40) / 16777216.0f);
}

TEST(Rng, BelowOneConsumesExactlyOneDraw) {
  Rng a = Rng::seed_from_u64(5), b = Rng::seed_from_u64(5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.below(1), 0u);
  for (int i = 0; i < 10; ++i) b.next_u64();
  EXPECT_EQ(a, b);
}

TEST(Rng, BelowIsInRangeAndRejectsBiasedDraws) {
  Rng r = Rng::seed_from_u64(3);
  for (std::uint64_t n : {2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(r.below(n), n);
  }
  // With n = 2^63 + 1 about half the draws are rejected: the stream must
  // advance by more than one output per result on average.
  Rng a = Rng::seed_from_u64(11), b = Rng::seed_from_u64(11);
  const std::uint64_t n = (1ULL << 63) + 1;
  int draws = 0;
  for (int i = 0; i < 64; ++i) a.below(n);
  while (!(a == b) && draws < 1000) { b.next_u64(); ++draws; }
  EXPECT_GT(draws, 64);
}

TEST(Rng, ShuffleIsFisherYatesFromTheEnd) {
  // Two elements: one draw below 2, swap exactly when it is 0.
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    Rng a = Rng::seed_from_u64(seed), b = Rng::seed_from_u64(seed);
    std::vector<std::uint64_t> v{10, 20};
    a.shuffle(std::span<std::uint64_t>(v));
    const bool swapped = b.below(2) == 0;
    EXPECT_EQ(v, swapped ? (std::vector<std::uint64_t>{20, 10}) : (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(a, b);
  }
  // Equal seeds, equal slices: equal orders and equal final states; 0 and 1
  // elements draw nothing.
  std::vector<std::uint64_t> x(50), y(50);
  for (std::uint64_t i = 0; i < 50; ++i) x[i] = y[i] = i;
  Rng a = Rng::seed_from_u64(77), b = Rng::seed_from_u64(77);
  a.shuffle(std::span<std::uint64_t>(x));
  b.shuffle(std::span<std::uint64_t>(y));
  EXPECT_EQ(x, y);
  EXPECT_EQ(a, b);
  Rng c = Rng::seed_from_u64(1), d = Rng::seed_from_u64(1);
  std::vector<std::uint64_t> one{5};
  c.shuffle(std::span<std::uint64_t>(one));
  c.shuffle(std::span<std::uint64_t>());
  EXPECT_EQ(c, d);
}

}  // namespace
}  // namespace tarnvelde::rng
