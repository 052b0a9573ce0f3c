#pragma once
// Gradient kernels of the logistic and softmax objectives: a scalar kernel
// for every input and AVX2/FMA kernels chosen once per process from the
// processor's feature report and the operating system's register state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "objective/gradient.hpp"

namespace tarnvelde::simd {

using objective::GradientPair;

// True when the processor reports AVX2 and FMA and the operating system has
// enabled the AVX register state. Evaluated once per process, then cached.
bool cpu_has_avx2_fma() noexcept;

// True when, beside cpu_has_avx2_fma(), the processor reports AVX-512 F, DQ
// and VL and the operating system has enabled the opmask and ZMM register
// state. Evaluated once per process, then cached.
bool cpu_has_avx512() noexcept;

// The limit of the logistic and softmax vector paths: a block of 8 rows
// whose margins (or row spreads) exceed it runs the scalar formula.
inline constexpr float kVectorMarginLimit = 80.0f;

// Logistic gradients of every margin: the scalar kernel for at most 15 rows
// or short slices, the AVX2/FMA kernel otherwise on a capable processor.
// Labels, output and given weights must hold at least as many entries as the
// margins.
void logistic_gradients(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights, float scale_pos_weight,
                        std::span<GradientPair> out);
void logistic_gradients_scalar(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, float scale_pos_weight,
                               std::span<GradientPair> out);
// Only to be called when cpu_has_avx2_fma() holds.
void logistic_gradients_avx2(std::span<const float> margins, std::span<const float> labels,
                             std::optional<std::span<const float>> weights, float scale_pos_weight,
                             std::span<GradientPair> out);

// Rows [lo, hi) of logistic_gradients over all of margins' rows, with the
// same kernel per row: the vector kernel's blocks of 8 start at multiples of
// 8 from row 0, so lo must be one and hi too unless it is the row count.
void logistic_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, float scale_pos_weight,
                            std::span<GradientPair> out, std::size_t lo, std::size_t hi);

// The saturating class index of a label: negative values and NaN give 0,
// fractions are truncated, 2^64 and above give the largest integer.
std::uint64_t class_index(float label) noexcept;

// Softmax cross-entropy gradients of n = labels.size() rows of k margins.
// Picks the AVX2/FMA kernel for k = 2 (8 rows or more) and k = 4 (4 rows or
// more) on a capable processor, the scalar kernel otherwise.
void softmax_gradients(std::size_t k, std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradientPair> out);
// The scalar formula over the rows [first, end).
void softmax_gradients_scalar(std::size_t first, std::size_t end, std::size_t k,
                              std::span<const float> margins, std::span<const float> labels,
                              std::optional<std::span<const float>> weights, std::span<GradientPair> out);
// Only to be called when cpu_has_avx2_fma() holds; n = labels.size() rows.
void softmax_gradients_avx2_k2(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out);
void softmax_gradients_avx2_k4(std::span<const float> margins, std::span<const float> labels,
                               std::optional<std::span<const float>> weights, std::span<GradientPair> out);

// Which softmax kernel the dispatcher picks for these inputs (tests and
// benchmarks): true for the vector kernel.
bool softmax_uses_vector_kernel(std::size_t k, std::size_t n_margins, std::size_t n_labels,
                                std::optional<std::span<const float>> weights, std::size_t n_out) noexcept;

}  // namespace tarnvelde::simd
