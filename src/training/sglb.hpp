#pragma once
// Stochastic gradient Langevin boosting: Gaussian noise added to a round's
// gradients before its trees grow, and leaf values recomputed from each
// leaf's gradient sums with hessian-scaled noise. Every draw comes from a
// counter-based SplitMix64 stream keyed by the seed, the round and (for
// leaves) the tree, so the values do not depend on threads or chunking.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// Stream tags: the ASCII bytes of "SGLB_str" and "SGLB_lef", first byte most
// significant.
inline constexpr std::uint64_t kSglbGradientTag = 0x53474c425f737472ULL;
inline constexpr std::uint64_t kSglbLeafTag = 0x53474c425f6c6566ULL;

// Pairs per chunk of the parallel gradient noise.
inline constexpr std::size_t kSglbNoiseChunk = 8192;

// The Langevin settings of a run. The penalties are the parameters rounded
// to f32 and widened; `max_delta_step` is 0 when unbounded.
struct SglbSettings {
  double lambda = 1.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;
  double min_child_weight = 1.0;
  double noise_scale = 0.0;  // sqrt(2 / (T * eta))
  std::uint64_t seed = 0;

  // The settings for temperature T. The run driver decides whether a run
  // has them and which T applies (the training row count under
  // `posterior_sampling`, else `diffusion_temperature` or its default).
  static SglbSettings from_params(const config::TrainingParams& params, double temperature);

  friend bool operator==(const SglbSettings&, const SglbSettings&) = default;
};

// What a tree path hands to sglb_leaf_values.
struct SglbLeafContext {
  const data::DMatrix& matrix;                          // walked when leaf_rows is empty
  std::span<const objective::GradientPair> gradients;   // exact gradients, `stride` per row
  std::span<const std::uint32_t> rows;                  // the tree's rows
  std::span<const tree::builder::LeafRows> leaf_rows;   // empty: not given
  std::size_t stride = 1;
  std::uint64_t round = 0;
  std::uint64_t tree_index = 0;
};

// The key of a round's gradient stream.
std::uint64_t sglb_gradient_key(std::uint64_t seed, std::uint64_t round) noexcept;
// The key of one tree's leaf stream.
std::uint64_t sglb_leaf_key(std::uint64_t seed, std::uint64_t round,
                            std::uint64_t tree_index) noexcept;
// The standard normal of slot `slot` under `key` (Box-Muller on SplitMix64
// outputs 2 * slot and 2 * slot + 1 of a generator starting at `key`).
double sglb_gaussian(std::uint64_t key, std::uint64_t slot) noexcept;

// out[i].grad = f32(f64(out[i].grad) + N_i * noise_scale) for every i, N_i
// the Gaussian of slot i under `key`; in parallel chunks of kSglbNoiseChunk.
void add_gaussian_noise(std::span<objective::GradientPair> out, std::uint64_t key,
                        double noise_scale);

// `out` becomes a copy of `gradients` with noise on every gradient;
// hessians are copied unchanged. `out` is reused between rounds.
void sglb_gradient_noise(double noise_scale, std::uint64_t seed,
                         std::span<const objective::GradientPair> gradients, std::uint64_t round,
                         std::vector<objective::GradientPair>& out);

// Overwrites every leaf of `tree` (element j of its leaf vectors when
// `vector`, else its leaf value) from the leaf's (G, H) sums with noise;
// split nodes keep their values. With `vector` false the pairs of output
// `group` are read. A vector tree's leaf-vector size must equal the stride.
void sglb_leaf_values(const SglbSettings& settings, tree::RegTree& tree, bool vector,
                      std::size_t group, const SglbLeafContext& context);

}  // namespace tarnvelde::training
