#pragma once
// Column sampling per tree, per depth and per node: which features a tree
// builder may split on. All randomness comes from the sampler's own stream, so
// a seed, the fractions and the order of requests fix every set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rng/rng.hpp"

namespace tarnvelde::tree {

using FeatureSet = std::shared_ptr<const std::vector<std::uint32_t>>;

// The features of one node, ascending: a shared handle to the tree's or a
// depth's set, or a list drawn for this node only.
class NodeFeatures {
 public:
  static NodeFeatures shared(FeatureSet set) {
    NodeFeatures f;
    f.shared_ = std::move(set);
    return f;
  }
  static NodeFeatures owned(std::vector<std::uint32_t> ids) {
    NodeFeatures f;
    f.owned_ = std::move(ids);
    return f;
  }
  bool is_shared() const noexcept { return shared_ != nullptr; }
  const FeatureSet& shared_set() const noexcept { return shared_; }
  std::span<const std::uint32_t> ids() const noexcept {
    return shared_ ? std::span<const std::uint32_t>(*shared_) : std::span<const std::uint32_t>(owned_);
  }

 private:
  FeatureSet shared_;
  std::vector<std::uint32_t> owned_;
};

// The number of features a fraction of n asks for: trunc(fraction * n) in f32,
// saturating, at least 1 and at most n.
std::size_t sample_count(float fraction, std::size_t n) noexcept;

// A subset of `set` of the size `fraction` asks for, ascending; nothing when
// the whole set is kept (empty set or fraction >= 1, the stream untouched).
// With weights, Efraimidis-Spirakis exponential keys; else a shuffle.
std::optional<std::vector<std::uint32_t>> draw_features(rng::Rng& rng,
                                                        const std::optional<std::vector<float>>& weights,
                                                        std::span<const std::uint32_t> set,
                                                        float fraction);

class ColumnSampler {
 public:
  ColumnSampler(std::size_t n_features, std::optional<std::vector<float>> feature_weights,
                double colsample_bytree, double colsample_bylevel, double colsample_bynode,
                std::uint64_t seed);

  // A sampler whose tree-level set is `features` (ascending, taken as
  // given), with no weights and no level or node sampling.
  static ColumnSampler for_features(std::size_t n_features, std::vector<std::uint32_t> features,
                                    std::uint64_t seed);

  // The feature set of a node at `depth` (root 0); may draw.
  NodeFeatures node_features(std::size_t depth);

  const FeatureSet& tree_features() const noexcept { return tree_features_; }
  // The set drawn for `depth`, or null when not drawn yet.
  FeatureSet level_features(std::size_t depth) const {
    return depth < level_features_.size() ? level_features_[depth] : nullptr;
  }
  std::size_t level_count() const noexcept { return level_features_.size(); }
  const rng::Rng& rng() const noexcept { return rng_; }
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  rng::Rng rng_;
  std::optional<std::vector<float>> feature_weights_;
  FeatureSet tree_features_;
  std::vector<FeatureSet> level_features_;
  float colsample_bylevel_;
  float colsample_bynode_;
  std::uint64_t seed_;
};

}  // namespace tarnvelde::tree
