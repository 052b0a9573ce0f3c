/*
 * Adds Gaussian noise to gradients and recomputes the leaf values of an already grown tree with
 * noise of their own. SglbSettings::from_params gathers the regularisation and the noise scale;
 * sglb_gradient_noise makes a noisy copy of the gradients, and sglb_leaf_values sums the gradients
 * of its context per leaf and overwrites the leaf values. No generator is carried along: each
 * normal is a pure function of a key, hashed from seed, round and, for leaves, tree index, and of
 * a slot number. Values can therefore be computed in any order or on any thread.
 */
#include "training/sglb.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/walk.hpp"

namespace tarnvelde::training {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// ((mix(z) >> 11) + 1) * 2^-53: a uniform in (0, 1], never 0 so its log is finite.
double open_unit(std::uint64_t z) noexcept {
  // The shift leaves 53 bits, which a double holds exactly: all zeros give 2^-53 and all ones give
  // exactly 1.
  return static_cast<double>((rng::mix(z) >> 11) + 1) * 0x1.0p-53;
}

// The leaf value of sums (G, H) with the standard normal `noise`.
double noisy_leaf_value(const SglbSettings& s, double g, double h, double noise) noexcept {
  // Noise joins the gradient sum before the L1 threshold, so it can carry a leaf across alpha in
  // either direction. With g = 2, h = 3, lambda = 1, alpha = 0.5, noise_scale = 0.1 and noise = 1,
  // w is 0.1 * 2 + 2 = 2.2, then 1.7, and the value is -1.7 / 4 = -0.425.
  double w = (s.noise_scale * std::sqrt(std::fabs(h) + s.lambda)) * noise + g;
  if (w > s.alpha) {
    w -= s.alpha;
  } else if (w < -s.alpha) {
    w += s.alpha;
  } else {
    w = 0.0;
  }
  double value = -w / (h + s.lambda);
  // A max_delta_step of 0 means no limit; otherwise the magnitude is capped and the sign kept.
  if (s.max_delta_step != 0.0 && s.max_delta_step < std::fabs(value))
    value = std::copysign(s.max_delta_step, value);
  return value;
}

}  // namespace

SglbSettings SglbSettings::from_params(const config::TrainingParams& params, double temperature) {
  const tree::builder::SplitParams sp =
      tree::builder::SplitConstraints::from_params(params).split_params;
  SglbSettings s;
  s.lambda = sp.reg_lambda;
  s.alpha = sp.reg_alpha;
  s.max_delta_step = sp.max_delta_step;
  s.min_child_weight = sp.min_child_weight;
  // A higher temperature or eta means less noise: 2000 with eta 0.1 gives sqrt(2 / 200) = 0.1.
  // Their product must be positive for the scale to be finite.
  s.noise_scale = std::sqrt(2.0 / (temperature * params.eta));
  s.seed = params.seed;
  return s;
}

std::uint64_t sglb_gradient_key(std::uint64_t seed, std::uint64_t round) noexcept {
  return rng::splitmix64(round ^ rng::splitmix64(kSglbGradientTag ^ rng::splitmix64(seed)));
}

// Hashing at every level makes the position of each input count; a plain XOR would give round 1,
// tree 2 the same key as round 2, tree 1.
std::uint64_t sglb_leaf_key(std::uint64_t seed, std::uint64_t round,
                            std::uint64_t tree_index) noexcept {
  return rng::splitmix64(
      tree_index ^
      rng::splitmix64(round ^ rng::splitmix64(kSglbLeafTag ^ rng::splitmix64(seed))));
}

// Box-Muller transform, cosine half only. Slot 0 uses counters 1 and 2, slot 1 uses 3 and 4, so no
// two slots of a key share a uniform.
double sglb_gaussian(std::uint64_t key, std::uint64_t slot) noexcept {
  const double u1 = open_unit(key + (2 * slot + 1) * rng::kGolden);
  const double u2 = open_unit(key + (2 * slot + 2) * rng::kGolden);
  return std::cos(kTwoPi * u2) * std::sqrt(-2.0 * std::log(u1));
}

void add_gaussian_noise(std::span<objective::GradientPair> out, std::uint64_t key,
                        double noise_scale) {
  // The slot is the pair index i, not a position within the chunk, so chunk size and scheduling
  // leave the result unchanged.
  pool::for_each_chunk(0, out.size(), kSglbNoiseChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double n = sglb_gaussian(key, i);
      out[i].grad = static_cast<float>(static_cast<double>(out[i].grad) + n * noise_scale);
    }
  });
}

void sglb_gradient_noise(double noise_scale, std::uint64_t seed,
                         std::span<const objective::GradientPair> gradients, std::uint64_t round,
                         std::vector<objective::GradientPair>& out) {
  // `gradients` must not view `out`, which is emptied before the copy.
  out.clear();
  out.assign(gradients.begin(), gradients.end());
  add_gaussian_noise(out, sglb_gradient_key(seed, round), noise_scale);
}

void sglb_leaf_values(const SglbSettings& settings, tree::RegTree& tree, bool vector,
                      std::size_t group, const SglbLeafContext& context) {
  const std::size_t n_nodes = tree.nodes.size();
  const std::size_t stride = context.stride;
  // With stride 3, row 4 covers pairs 12 to 14: a vector tree sums all three, while a scalar tree
  // of group 1 reads only pair 13.
  const std::size_t w = vector ? stride : 1;
  const std::size_t offset = vector ? 0 : group;
  if (vector)
    TARNVELDE_ASSERT(tree.size_leaf_vector == stride,
                     "the leaf-vector size of a tree differs from the gradient stride");

  std::vector<double> g_sum(n_nodes * w, 0.0);
  std::vector<double> h_sum(n_nodes * w, 0.0);
  const auto grads = context.gradients;
  auto add_row = [&](std::size_t node, std::uint32_t row) {
    error::check_index(node, n_nodes);
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t at = offset + stride * static_cast<std::size_t>(row) + j;
      error::check_index(at, grads.size());
      g_sum[node * w + j] += static_cast<double>(grads[at].grad);
      h_sum[node * w + j] += static_cast<double>(grads[at].hess);
    }
  };

  if (!context.leaf_rows.empty()) {
    for (const tree::builder::LeafRows& leaf : context.leaf_rows) {
      const auto node = static_cast<std::size_t>(leaf.node_id);
      for (const std::uint32_t r : leaf.rows) add_row(node, r);
    }
  } else {
    // The walk runs in parallel pieces of 1,024 rows; the sums stay in row order.
    const std::vector<std::size_t> leaves =
        tree::collect_leaf_indices(tree, context.matrix, context.rows);
    for (std::size_t i = 0; i < leaves.size(); ++i) add_row(leaves[i], context.rows[i]);
  }

  const std::uint64_t key = sglb_leaf_key(settings.seed, context.round, context.tree_index);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (!tree.nodes[v].is_leaf()) continue;
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t slot = v * w + j;
      const double h = h_sum[slot];
      double value = 0.0;
      // A leaf without rows has h = 0 and gets 0 with no noise, which also avoids dividing by zero
      // when lambda is 0. Skipping it shifts no other leaf's noise, since that depends on the slot
      // alone.
      if (!(h <= 0.0 || settings.min_child_weight > h))
        value = noisy_leaf_value(settings, g_sum[slot], h, sglb_gaussian(key, slot));
      if (vector) {
        error::check_index(slot, tree.leaf_vectors.size());
        tree.leaf_vectors[slot] = static_cast<float>(value);
      } else {
        tree.nodes[v].leaf_value = static_cast<float>(value);
      }
    }
  }
}

}  // namespace tarnvelde::training
