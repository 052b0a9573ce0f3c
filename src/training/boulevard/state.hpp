#pragma once
// The working state of one Boulevard run and the fitting offsets of its
// rounds: the dropout over stored rounds of a single chain, and the
// leave-one-chain-out averages of the parallel variant. The offsets are the
// part of the running prediction a round's trees are fitted against (the
// intercept is added by the caller), clamped to [-T, T] under a truncation T.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rng/rng.hpp"

namespace tarnvelde::training::boulevard {

// Rows per chunk of the parallel offset passes.
inline constexpr std::size_t kOffsetChunkRows = 4096;

// Stream constant of Boulevard training rounds.
inline constexpr std::uint64_t kTrainingStream = 0xB007E7;

struct BoulevardState {
  std::optional<double> truncation;  // half-width of the offset clamp; none: no clamp
  double dropout = 0.0;              // probability a stored round leaves an offset
  double learning_rate = 1.0;        // lambda
  std::uint64_t chains = 1;          // trees per round
  std::uint64_t seed = 0;
  std::uint64_t stream = kTrainingStream;
  // Each round's raw outputs on the fitting rows; kept by the caller only
  // with dropout > 0 and one chain.
  std::vector<std::vector<float>> stored_rounds;
  // Per chain, the sum over rounds of its raw outputs on each fitting row.
  std::vector<std::vector<double>> chain_sums;
  std::uint64_t rows = 0;
  std::uint64_t rounds = 0;  // m, completed rounds

  // Zero chain sums, no stored rounds, 0 rounds.
  static BoulevardState create(std::optional<double> truncation, double dropout, double learning_rate,
                               std::uint64_t chains, std::uint64_t seed, std::uint64_t stream,
                               std::uint64_t rows);

  // The stream of round m = `rounds`: Rng of (m * 0x9E3779B9) ^ seed ^ stream.
  rng::Rng round_rng() const noexcept;
};

// x clamped to [-T, T] with a truncation T, else x.
inline double clamp_offset(double x, const std::optional<double>& truncation) noexcept {
  if (!truncation) return x;
  const double t = *truncation;
  return x < -t ? -t : (x > t ? t : x);
}

// The offsets of a single-chain round: 0 in round 0 (no draw);
// clamp(S_0 * lambda / m) without dropout (no draw); otherwise one uniform
// draw per stored round (kept when u >= dropout) and the smaller of the kept
// and dropped sets re-summed (a tie sums the kept set), still divided by m.
std::vector<double> apply_boulevard_dropout(const BoulevardState& state, rng::Rng& rng);

// out[i] = clamp(h * scale) with h the sum of the selected stored vectors at
// row i (from -0.0, selection order), or S_0[i] minus it when the selection
// is the dropped rounds.
void clamp_boulevard_rows(std::span<double> out, std::span<const std::vector<float>* const> selected,
                          bool selected_dropped, std::span<const double> s0,
                          const std::optional<double>& truncation, double scale);

// out[i] = clamp(scale * sum over chains k != own of S_k[i]) (from +0.0,
// chain order).
void update_boulevard_rows(std::span<double> out, std::span<const std::vector<double>> chain_sums,
                           std::size_t own, const std::optional<double>& truncation, double scale);

}  // namespace tarnvelde::training::boulevard
