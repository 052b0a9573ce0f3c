/*
 * Checks random feature selection, from a single draw up to the sampler that narrows the features
 * per tree, per depth and per node. Each stage draws from the set left by the one before, and a
 * stage that keeps everything passes that set on without touching the generator. The stages share
 * one generator, so results depend on the seed and on the order of requests. That is why many
 * tests compare generator states as well as ids: one extra draw would shift the later results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "error/internal.hpp"
#include "rng/rng.hpp"
#include "tree/sampler.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree {
namespace {

using rng::Rng;
using ::tarnvelde::testing::kNaN;

std::vector<std::uint32_t> iota_ids(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(SamplerDraw, Counts) {
  struct Case {
    std::size_t n;
    float fraction;
    std::size_t count;
  };
  // The count is the product rounded down but at least 1: 10 * 0.25 = 2.5 gives 2 and 5 * 0.99 =
  // 4.95 gives 4. Zero, negative and NaN fractions also give 1.
  const Case cases[] = {
      {10, 0.25f, 2}, {3, 0.5f, 1},  {10, 0.1f, 1},  {10, 0.0f, 1},
      {10, -0.5f, 1}, {10, kNaN, 1}, {5, 0.99f, 4},  {1, 0.5f, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_count(c.fraction, c.n), c.count) << c.n << " x " << c.fraction;
    for (const bool weighted : {false, true}) {
      Rng rng = Rng::seed_from_u64(7);
      std::optional<std::vector<float>> w;
      if (weighted) w = std::vector<float>(c.n, 1.0f);
      const auto ids = iota_ids(c.n);
      const auto drawn = draw_features(rng, w, ids, c.fraction);
      ASSERT_TRUE(drawn.has_value());
      EXPECT_EQ(drawn->size(), c.count) << c.n << " x " << c.fraction;
      // The ids come back in ascending order and without repeats, whichever way they were drawn.
      EXPECT_TRUE(std::is_sorted(drawn->begin(), drawn->end()));
      EXPECT_EQ(std::adjacent_find(drawn->begin(), drawn->end()), drawn->end());
    }
  }
}

TEST(SamplerDraw, WholeSetKeptWithoutTouchingTheGenerator) {
  const Rng fresh = Rng::seed_from_u64(42);
  for (const bool weighted : {false, true}) {
    std::optional<std::vector<float>> w;
    if (weighted) w = std::vector<float>(4, 1.0f);
    Rng rng = fresh;
    // An empty optional means that the whole set is kept. That is the answer for a fraction of 1
    // and also for an empty candidate list.
    EXPECT_FALSE(draw_features(rng, w, iota_ids(4), 1.0f).has_value());
    EXPECT_FALSE(draw_features(rng, w, {}, 0.5f).has_value());
    EXPECT_TRUE(rng == fresh);
    // Just below 1 in f64, exactly 1 in f32.
    ColumnSampler s(4, w, 0.999999999, 1.0, 1.0, 42);
    EXPECT_EQ(*s.tree_features(), iota_ids(4));
    EXPECT_TRUE(s.rng() == fresh);
    // Both per-level and per-node at 1: the tree set itself, nothing drawn.
    const NodeFeatures nf = s.node_features(5);
    EXPECT_TRUE(nf.is_shared());
    // Compares pointers, not contents: the node gets the tree's own set and no copy is made.
    EXPECT_EQ(nf.shared_set(), s.tree_features());
    EXPECT_TRUE(s.rng() == fresh);
    EXPECT_EQ(s.level_count(), 0u);
  }
}

TEST(SamplerDraw, SingleCandidate) {
  const std::vector<std::uint32_t> one = {6};
  Rng rng = Rng::seed_from_u64(3);
  const Rng before = rng;
  // Shuffling one element takes no random number, so the generator stays put.
  EXPECT_EQ(draw_features(rng, std::nullopt, one, 0.5f), (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(rng == before);
  // Weights are looked up by feature id, not by position, so id 6 needs seven of them. The
  // weighted path draws a key for each candidate, even for a lone one.
  std::optional<std::vector<float>> w = std::vector<float>(7, 1.0f);
  EXPECT_EQ(draw_features(rng, w, one, 0.5f), (std::vector<std::uint32_t>{6}));
  Rng once = before;
  once.next_u64();
  EXPECT_TRUE(rng == once);
}

TEST(SamplerDraw, UnweightedIsAShufflePrefix) {
  const auto ids = iota_ids(10);
  for (std::uint64_t seed : {1ull, 2ull, 99ull}) {
    Rng rng = Rng::seed_from_u64(seed);
    Rng ref = rng;
    const auto drawn = draw_features(rng, std::nullopt, ids, 0.35f);
    std::vector<std::uint32_t> want = ids;
    ref.shuffle(std::span<std::uint32_t>(want));
    // 10 * 0.35 = 3.5 gives 3 ids. The reference shuffles the full list before cutting it, and the
    // equal generator states show that the draw does so too.
    want.resize(3);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drawn, want);
    EXPECT_TRUE(rng == ref);
  }
}

TEST(SamplerDraw, WeightedKeys) {
  const auto ids = iota_ids(5);
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    // A dominant weight is always taken; zero, negative and NaN weights only
    // once every positive one is.
    Rng rng = Rng::seed_from_u64(seed);
    Rng ref = rng;
    // Fractions 0.2, 0.4 and 0.6 of five candidates ask for 1, 2 and 3 ids. Only ids 0 and 1 have
    // positive weights, so the third pick must come from the zero, negative or NaN ones; which of
    // them it is stays open.
    std::optional<std::vector<float>> w = std::vector<float>{1.0f, 1e30f, 0.0f, -3.0f, kNaN};
    const auto top = draw_features(rng, w, ids, 0.2f);
    EXPECT_EQ(top, (std::vector<std::uint32_t>{1}));
    for (int k = 0; k < 5; ++k) ref.next_u64();  // exactly one output per candidate
    EXPECT_TRUE(rng == ref);
    const auto two = draw_features(rng, w, ids, 0.4f);
    EXPECT_EQ(two, (std::vector<std::uint32_t>{0, 1}));
    const auto three = draw_features(rng, w, ids, 0.6f);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0], 0u);
    EXPECT_EQ((*three)[1], 1u);
  }
  // A weight list too short for the ids is an index assertion.
  Rng rng = Rng::seed_from_u64(1);
  // Two weights for ids 0..4: the lookup for id 2 is already out of range.
  std::optional<std::vector<float>> short_w = std::vector<float>{1.0f, 1.0f};
  EXPECT_THROW(draw_features(rng, short_w, ids, 0.5f), error::InternalError);
}

TEST(SamplerColumns, WeightCountMustMatch) {
  try {
    ColumnSampler s(3, std::vector<float>{1.0f, 1.0f}, 0.5, 1.0, 1.0, 0);
    FAIL() << "no assertion";
  } catch (const error::InternalError& e) {
    EXPECT_NE(e.message().find("one feature weight per feature"), std::string::npos);
    EXPECT_NE(e.message().find("left: 2"), std::string::npos);
    EXPECT_NE(e.message().find("right: 3"), std::string::npos);
  }
}

TEST(SamplerColumns, LevelSetsDrawnOncePerDepth) {
  // The three fractions apply per tree, per level and per node, in that order: 20 * 0.5 = 10
  // features for the tree, 10 * 0.5 = 5 for a level, and all 5 for a node.
  ColumnSampler s(20, std::nullopt, 0.5, 0.5, 1.0, 11);
  ASSERT_EQ(s.tree_features()->size(), 10u);
  const NodeFeatures a = s.node_features(0);
  const Rng after_first = s.rng();
  const NodeFeatures b = s.node_features(0);
  EXPECT_TRUE(s.rng() == after_first);  // reused, and the node draw keeps it whole
  ASSERT_TRUE(a.is_shared());
  // Equal pointers show that the second request got the stored set, not a new one that happens to
  // match.
  EXPECT_EQ(a.shared_set(), b.shared_set());
  EXPECT_EQ(a.shared_set(), s.level_features(0));
  EXPECT_EQ(a.ids().size(), 5u);
  for (std::uint32_t f : a.ids())
    EXPECT_TRUE(std::binary_search(s.tree_features()->begin(), s.tree_features()->end(), f));
  // Depth 3 first leaves depths 0..2 (beyond 0) undrawn until asked.
  s.node_features(3);
  // Storage grows to depth + 1 = 4 slots, and a level that has not been requested yet stays null.
  // Drawing levels on demand makes their content depend on the order of requests.
  EXPECT_EQ(s.level_count(), 4u);
  EXPECT_EQ(s.level_features(1), nullptr);
  EXPECT_EQ(s.level_features(2), nullptr);
  EXPECT_NE(s.level_features(3), nullptr);
  s.node_features(1);
  EXPECT_NE(s.level_features(1), nullptr);
}

TEST(SamplerColumns, NodeSetsDrawnPerRequest) {
  ColumnSampler s(8, std::nullopt, 1.0, 1.0, 0.5, 5);
  const NodeFeatures a = s.node_features(2);
  EXPECT_EQ(s.level_features(2), s.tree_features());  // the level keeps the tree set
  // A node fraction below 1 makes each request draw its own 8 * 0.5 = 4 features, so the result
  // belongs to that node alone.
  EXPECT_FALSE(a.is_shared());
  EXPECT_EQ(a.ids().size(), 4u);
  EXPECT_TRUE(std::is_sorted(a.ids().begin(), a.ids().end()));
  const Rng before = s.rng();
  s.node_features(2);
  EXPECT_FALSE(s.rng() == before);  // every node request draws

  // Same seed, same requests, same sets.
  ColumnSampler x(30, std::vector<float>(30, 0.5f), 0.7, 0.6, 0.5, 123);
  ColumnSampler y(30, std::vector<float>(30, 0.5f), 0.7, 0.6, 0.5, 123);
  // The depths repeat and go back, which mixes first draws of a level with reuse of a stored one;
  // both samplers must stay in step throughout.
  for (std::size_t depth : {0u, 1u, 1u, 3u, 0u}) {
    const NodeFeatures nx = x.node_features(depth);
    const NodeFeatures ny = y.node_features(depth);
    const auto fx = nx.ids();
    const auto fy = ny.ids();
    EXPECT_EQ(std::vector<std::uint32_t>(fx.begin(), fx.end()),
              std::vector<std::uint32_t>(fy.begin(), fy.end()));
  }
}

}  // namespace
}  // namespace tarnvelde::tree
