#pragma once
// Counting the candidate splits of one feature scan that beat a given gain:
// from the running (G, H) sums of the scan's positions, each position is a
// candidate when both children hold enough hessian and its gain is finite;
// the gains are formed exactly as Regularization forms them (f64 sums, f32
// weights and losses), four positions at a time where the processor has
// AVX2.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tree/builder/online/regularization.hpp"

namespace tarnvelde::tree::builder::online {

struct CandidateCountInputs {
  const double* sums = nullptr;  // (G, H) of the scanned side at each position, interleaved
  std::size_t positions = 0;
  double g = 0.0;  // the node's sums
  double h = 0.0;
  bool scanned_right = false;  // the sums are the right child's (the reverse scan)
  float parent = 0.0f;
  float beat = 0.0f;  // a candidate counts towards `greater` when its gain is strictly greater
};

struct CandidateCount {
  std::uint64_t candidates = 0;
  std::uint64_t greater = 0;
};

// The gain of one position, false when it is no candidate.
inline bool candidate_gain(const Regularization& reg, double gl, double hl, double gr, double hr, float parent,
                           float& gain) noexcept {
  const double mcw = reg.min_child_weight;
  if (!(hr >= mcw && hl >= mcw && hl > 0.0 && hr > 0.0)) return false;
  const float lw = reg.node_loss(gl, hl, reg.newton_weight(gl, hl));
  const float rw = reg.node_loss(gr, hr, reg.newton_weight(gr, hr));
  gain = (-rw - lw) + parent;
  return std::isfinite(gain);
}

// Four forward scans counted side by side: scan q's bins hold its (G, H)
// pairs interleaved, one per position.
struct ForwardScans4 {
  const double* bins[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t positions = 0;  // of every scan
  double g = 0.0;             // the node's sums
  double h = 0.0;
  float parent = 0.0f;
  float beat = 0.0f;
};

// Positions per block of the fused scans' screen.
inline constexpr std::size_t kScreenBlock = 8;

// A block of kScreenBlock positions of four fused scans that the screen
// could not count in some of the scans (bit q of `scans`: scan q): its first
// position and the running sums before it.
struct OpenBlock {
  std::size_t first = 0;
  unsigned scans = 0;
  double sg[4] = {0.0, 0.0, 0.0, 0.0};
  double sh[4] = {0.0, 0.0, 0.0, 0.0};
};

// Adds the positions' counts to `out`.
void count_candidates(const CandidateCountInputs& in, const Regularization& reg, CandidateCount& out) noexcept;
void count_candidates_scalar(const CandidateCountInputs& in, std::size_t first, const Regularization& reg,
                             CandidateCount& out) noexcept;
// Only to be called when simd::cpu_has_avx2_fma() holds; counts the first
// positions - positions % 4 positions and returns their number.
std::size_t count_candidates_avx2(const CandidateCountInputs& in, const Regularization& reg,
                                  CandidateCount& out) noexcept;
// Only to be called when simd::cpu_has_avx2_fma() holds; forms each scan's
// running sums in its bin order (as a scan on its own forms them), adds the
// counts of every position to `out` and leaves the sums after the last
// position in sg[q], sh[q]. Given `open` (room for positions / kScreenBlock
// blocks), the blocks that the screen cannot count in some scans are left
// there uncounted in those scans, listed in open[0 .. n), and n is
// returned (else 0).
std::size_t count_forward_scans4_avx2(const ForwardScans4& in, const Regularization& reg, CandidateCount& out,
                                      double* sg, double* sh, OpenBlock* open = nullptr) noexcept;
// Only to be called when simd::cpu_has_avx2_fma() holds; adds the counts of
// the positions that count_forward_scans4_avx2 left open in block `b` of
// the same scans.
void count_open_block_avx2(const ForwardScans4& in, const OpenBlock& b, const Regularization& reg,
                           CandidateCount& out) noexcept;

}  // namespace tarnvelde::tree::builder::online
