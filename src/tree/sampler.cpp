/*
 * Draws nested random feature subsets: the tree's set from all ids in the constructor, a depth's
 * set from the tree's, and a node's set from its depth's. A depth's set is drawn at the first
 * request for that depth and then kept, while a node's set is drawn anew at each request. All
 * draws share one random stream, so reordering the calls to node_features changes the sets that a
 * seed gives.
 */
#include "tree/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::tree {

namespace {

// A key whose integer order is the IEEE-754 total order of f32 values.
inline std::int32_t total_order_key(float v) noexcept {
  // For a negative value the mask is 0x7fffffff, which flips every bit but the sign and so
  // reverses the order of magnitudes; other values pass unchanged. -0.0 becomes -1, just below
  // +0.0 at 0.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::size_t sample_count(float fraction, std::size_t n) noexcept {
  const float product = fraction * static_cast<float>(n);
  std::size_t k;
  // Written as a negation so that a NaN product also lands here.
  if (!(product > 0.0f)) {
    k = 0;
  } else if (product >= 18446744073709551616.0f) {
    k = std::numeric_limits<std::size_t>::max();
  } else {
    k = static_cast<std::size_t>(product);
  }
  // Half of 5 gives 2.5, so 2; a tenth of 5 gives 0.5, which truncates to 0 and is raised to 1.
  // For n = 0 this would still be 1, so draw_features returns before asking.
  return k == 0 ? 1 : std::min(k, n);
}

std::optional<std::vector<std::uint32_t>> draw_features(
    rng::Rng& rng, const std::optional<std::vector<float>>& weights,
    std::span<const std::uint32_t> set, float fraction) {
  const std::size_t n = set.size();
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  const std::size_t count = sample_count(fraction, n);
  std::vector<std::uint32_t> taken;
  if (weights) {
    struct Keyed {
      std::int32_t key;
      std::uint32_t id;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(n);
    for (const std::uint32_t id : set) {
      error::check_index(id, weights->size());
      const float w = (*weights)[id];
      // One number is drawn per id, in set order and whatever the weight, so the weights do not
      // shift the stream.
      const float u = rng.next_f32();
      // The floor keeps the divisor positive, and the form of the test sends a NaN weight to it as
      // well.
      const float wp = w > 1e-6f ? w : 1e-6f;
      // For u = 0.5, weight 1 gives about -0.693 and weight 2 about -0.347. The largest keys win,
      // so heavier features are favoured.
      const float key = std::log(u) / wp;
      keyed.push_back({total_order_key(key), id});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) taken.push_back(keyed[i].id);
  } else {
    taken.assign(set.begin(), set.end());
    if (n >= 2) rng.shuffle(std::span<std::uint32_t>(taken));
    taken.resize(count);
  }
  std::sort(taken.begin(), taken.end());
  return taken;
}

ColumnSampler::ColumnSampler(std::size_t n_features,
                             std::optional<std::vector<float>> feature_weights,
                             double colsample_bytree, double colsample_bylevel,
                             double colsample_bynode, std::uint64_t seed)
    : rng_(rng::Rng::seed_from_u64(seed)),
      feature_weights_(std::move(feature_weights)),
      colsample_bylevel_(static_cast<float>(colsample_bylevel)),
      colsample_bynode_(static_cast<float>(colsample_bynode)),
      seed_(seed) {
  if (feature_weights_ && feature_weights_->size() != n_features)
    error::internal_failure(text::cat(
        "assertion `left == right` failed: one feature weight per feature\n  left: ",
        feature_weights_->size(), "\n right: ", n_features));
  TARNVELDE_ASSERT(n_features <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                   "feature count exceeds the u32 id range");
  std::vector<std::uint32_t> candidates(n_features);
  std::iota(candidates.begin(), candidates.end(), std::uint32_t{0});
  auto drawn =
      draw_features(rng_, feature_weights_, candidates, static_cast<float>(colsample_bytree));
  tree_features_ = std::make_shared<const std::vector<std::uint32_t>>(
      drawn ? std::move(*drawn) : std::move(candidates));
}

ColumnSampler ColumnSampler::for_features(std::size_t n_features, std::vector<std::uint32_t> features,
                                          std::uint64_t seed) {
  // Fractions of 1 draw nothing, so the stream is still at its seeded start when the set is
  // replaced.
  ColumnSampler s(n_features, std::nullopt, 1.0, 1.0, 1.0, seed);
  s.tree_features_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(features));
  return s;
}

NodeFeatures ColumnSampler::node_features(std::size_t depth) {
  // Nothing is drawn or recorded on this path, so level_count() stays 0.
  if (colsample_bylevel_ >= 1.0f && colsample_bynode_ >= 1.0f)
    return NodeFeatures::shared(tree_features_);
  if (level_features_.size() < depth + 1) level_features_.resize(depth + 1);
  FeatureSet& level = level_features_[depth];
  if (!level) {
    auto drawn = draw_features(rng_, feature_weights_, *tree_features_, colsample_bylevel_);
    // When the level keeps everything, it shares the tree's own set instead of a copy.
    level = drawn ? std::make_shared<const std::vector<std::uint32_t>>(std::move(*drawn))
                  : tree_features_;
  }
  auto drawn = draw_features(rng_, feature_weights_, *level, colsample_bynode_);
  if (drawn) return NodeFeatures::owned(std::move(*drawn));
  return NodeFeatures::shared(level);
}

}  // namespace tarnvelde::tree
