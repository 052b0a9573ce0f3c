#pragma once
// The noised regression problem a diffusion model's regressor is fitted on:
// every listed row repeated n_repeats times, each copy at a random time with
// random Gaussian noise; inputs are the noised state, the row's features,
// the time (and the log noise level when the method asks for it); labels are
// what the regressor must predict at that time.

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/process.hpp"
#include "error/error.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::diffusion {

// Standard normal draws by Box-Muller: the cosine half is returned, the sine
// half kept for the next draw.
struct CachedNormal {
  bool has = false;
  double cached = 0.0;

  double next(rng::Rng& rng) noexcept;
};

// The zeroed buffers of one training set, allocated before anything is
// drawn: inputs, labels, times, and the shuffle list of the copies forced to
// pure noise (flow matching with uniform times only).
struct TrainingSetBuffers {
  std::size_t n_rows = 0;
  std::uint64_t n_repeats = 0;
  std::vector<float> inputs;
  std::vector<float> labels;
  std::vector<double> times;
  std::vector<std::uint64_t> order;
};

// The sizes of a training set of `n_rows` listed rows, checked, and its
// buffers. Errors: InvalidParameter `n_repeats` "the training set size
// overflows usize" / "{} values do not fit in memory".
Result<TrainingSetBuffers> allocate_training_set(const Method& method, std::size_t n_rows, std::size_t n_features,
                                                 std::size_t n_outputs, std::uint64_t n_repeats);

// Training row q = i x rows.size() + r is copy i of listed row r. `features`
// is rows x n_features (NaN missing), `targets` rows x n_outputs. The
// generator and the cache are left past every draw made.
// Errors: those of allocate_training_set; the matrix builders' own.
Result<data::DMatrix> build_noised_training_set(const Method& method, std::span<const float> features,
                                                std::size_t n_features, std::span<const double> targets,
                                                std::size_t n_outputs, std::span<const std::uint8_t> feature_types,
                                                std::span<const std::uint64_t> rows, std::uint64_t n_repeats,
                                                rng::Rng& rng, CachedNormal& cache);

// The same into buffers from allocate_training_set for these rows.
Result<data::DMatrix> build_noised_training_set(const Method& method, std::span<const float> features,
                                                std::size_t n_features, std::span<const double> targets,
                                                std::size_t n_outputs, std::span<const std::uint8_t> feature_types,
                                                std::span<const std::uint64_t> rows, TrainingSetBuffers&& buffers,
                                                rng::Rng& rng, CachedNormal& cache);

// round-half-to-even(0.05 N), at least 1 and at most N: the flow-matching
// copies trained at pure noise.
std::uint64_t pure_noise_count(std::uint64_t n) noexcept;

}  // namespace tarnvelde::diffusion
