/*
 * Checks how rows become weighted entries for the quantile sketch. SketchEntryWeights turns a
 * row's hessian, and its row weight if there is one, into an entry weight; push_weighted_entry
 * collects entries into a plain vector, while stream_weighted_entry feeds a WeightedSketch
 * directly. The two differ on purpose: collecting keeps everything, streaming merges and skips.
 * Each streaming test builds its sketch on a SketchRadixBuffers and passes the same object to
 * into_scratch at the end.
 */
#include "training/sketch_entries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/sketch.hpp"
#include "error/internal.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using data::SketchRadixBuffers;
using data::ValueWeight;
using data::WeightedSketch;
using objective::GradientPair;

using ::tarnvelde::testing::kNaN;

std::vector<GradientPair> hessians(const std::vector<float>& h) {
  std::vector<GradientPair> out;
  // The gradient is a constant 0.5, so a weight taken from the wrong half of the pair would show.
  for (float x : h) out.push_back({0.5f, x});
  return out;
}

TEST(SketchEntries, EntryWeightIsHessianTimesRowWeight) {
  const std::vector<GradientPair> g = hessians({2.0f, 0.5f, 3.0f});
  const std::vector<float> w = {0.25f, 4.0f, 1.0f};
  const SketchEntryWeights with{g, std::span<const float>(w)};
  const SketchEntryWeights without{g, std::nullopt};
  EXPECT_EQ(with.weight(0), 0.5f);
  EXPECT_EQ(with.weight(1), 2.0f);
  EXPECT_EQ(without.weight(0), 2.0f);
  EXPECT_EQ(without.weight(2), 3.0f);
  // Rows beyond the gradients or the weights are index assertions.
  EXPECT_THROW(without.weight(3), error::InternalError);
  // Row 2 has a gradient but no weight, so this fails on the weights' own bound and not on the
  // gradients'.
  const SketchEntryWeights short_weights{g, std::span<const float>(w).first(2)};
  EXPECT_THROW(short_weights.weight(2), error::InternalError);
}

TEST(SketchEntries, CollectingKeepsEveryEntry) {
  const std::vector<GradientPair> g = hessians({1.0f, 0.0f, -0.0f, 2.0f});
  const SketchEntryWeights src{g, std::nullopt};
  std::vector<ValueWeight> c;
  const std::vector<float> values = {5.0f, 5.0f, 1.0f, 3.0f};
  for (std::uint64_t r = 0; r < 4; ++r) push_weighted_entry(c, r, values[r], src);
  ASSERT_EQ(c.size(), 4u);  // equal values and zero weights stay separate entries
  EXPECT_EQ(c[0].value, 5.0f);
  EXPECT_EQ(c[1].weight, 0.0f);
  EXPECT_EQ(c[3].weight, 2.0f);
  // Row 4 is one past the last of the four gradients.
  EXPECT_THROW(push_weighted_entry(c, 4, 1.0f, src), error::InternalError);
}

TEST(SketchEntries, StreamingMergesEqualConsecutiveValuesAndSkipsZeroWeights) {
  // row:       0     1     2     3      4     5     6     7
  const std::vector<GradientPair> g = hessians({1.0f, 2.0f, 0.0f, -0.0f, 4.0f, 8.0f, kNaN, 0.5f});
  // The skipped rows carry 7.0, a value found nowhere else, so it would stand out in the buffer if
  // it got in.
  const std::vector<float> values = {1.0f, 1.0f, 7.0f, 7.0f, 2.0f, 2.0f, 3.0f, 1.0f};
  SketchRadixBuffers radix;
  WeightedSketch s(256, 16, false, radix);
  const SketchEntryWeights src{g, std::nullopt};
  // Eight rows less two zero weights leave six counted entries, which merge into four: 1.0, 2.0,
  // 3.0 and 1.0 again.
  for (std::uint64_t r = 0; r < g.size(); ++r) stream_weighted_entry(s, r, values[r], src);
  // Zero hessians (rows 2 and 3) neither enter nor count; a NaN weight does.
  EXPECT_EQ(s.n_pushed(), 6u);
  const std::span<const ValueWeight> b = s.buffer();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].value, 1.0f);
  EXPECT_EQ(b[0].weight, 3.0f);  // run of 1.0: 1 + 2
  EXPECT_EQ(b[1].value, 2.0f);
  EXPECT_EQ(b[1].weight, 12.0f);  // run of 2.0: 4 + 8
  EXPECT_EQ(b[2].value, 3.0f);
  EXPECT_TRUE(std::isnan(b[2].weight));
  EXPECT_EQ(b[3].value, 1.0f);  // not consecutive with the first run
  EXPECT_EQ(b[3].weight, 0.5f);
  s.into_scratch(radix);
}

TEST(SketchEntries, StreamingCompressesAFullBuffer) {
  // Limit 2: the buffer holds 4 entries; the fifth distinct value compresses.
  std::vector<GradientPair> g = hessians({1, 1, 1, 1, 1, 1});
  SketchRadixBuffers radix;
  WeightedSketch s(256, 2, false, radix);
  const SketchEntryWeights src{g, std::nullopt};
  for (std::uint64_t r = 0; r < 4; ++r) stream_weighted_entry(s, r, float(r), src);
  EXPECT_EQ(s.buffer().size(), 4u);
  EXPECT_TRUE(s.levels().empty());
  // An equal value still merges into a full buffer without compressing.
  stream_weighted_entry(s, 4, 3.0f, src);
  EXPECT_EQ(s.buffer().size(), 4u);
  EXPECT_EQ(s.buffer()[3].weight, 2.0f);
  // The four buffered values move into the levels, and 10.0 starts the emptied buffer. The count
  // below is six because the merged 3.0 counts as an entry of its own.
  stream_weighted_entry(s, 5, 10.0f, src);
  ASSERT_EQ(s.buffer().size(), 1u);
  EXPECT_EQ(s.buffer()[0].value, 10.0f);
  ASSERT_FALSE(s.levels().empty());
  EXPECT_EQ(s.n_pushed(), 6u);
  s.into_scratch(radix);
}

TEST(SketchEntries, ZeroCapacityCountsEveryEntryButDropsIt) {
  // The entry count moves before a full buffer drops the entry.
  std::vector<GradientPair> g = hessians({1, 2, 3});
  SketchRadixBuffers radix;
  // A limit of 0 leaves no room in the buffer, so each of the three values meets a full one.
  WeightedSketch s(256, 0, false, radix);
  const SketchEntryWeights src{g, std::nullopt};
  for (std::uint64_t r = 0; r < 3; ++r) stream_weighted_entry(s, r, float(r), src);
  EXPECT_EQ(s.n_pushed(), 3u);
  EXPECT_TRUE(s.buffer().empty());
  s.into_scratch(radix);
}

}  // namespace
}  // namespace tarnvelde::training
