#pragma once
// The factored kernel ridge system A = K + ridge x I over N training rows:
// exactly, by a dense Cholesky factorisation of at most kMaxExactRows rows,
// or approximately through Nyström landmark rows (P P^T ~ K). The solver
// does not keep the ridge: callers pass the one they built it with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "inference/kernel.hpp"
#include "util/stop.hpp"

namespace tarnvelde::inference {

// Rows the exact solver factors at most (an 8192 x 8192 f64 system is
// 512 MiB); the Nyström solver keeps as many landmarks at most, for the same
// budget of its landmark matrices.
inline constexpr std::size_t kMaxExactRows = 8192;
// Stream constant of the landmark draw.
inline constexpr std::uint64_t kNystromStream = 0x4E595354;

struct WeightMoments {
  std::vector<double> b;  // h: 1^T A^-1 k(i)
  std::vector<double> q;  // h x h: k(i)^T A^-2 k(u)
};

class KernelSolver {
 public:
  struct Exact {
    std::vector<double> factor;  // N x N, the lower triangle holds L
    std::size_t n = 0;
  };
  struct Nystrom {
    std::vector<double> phi;       // N x r
    std::vector<double> factor;    // r x r, Cholesky factor of P^T P + ridge I
    std::vector<double> phi_sums;  // r: P^T 1
    std::size_t n = 0;
    std::size_t rank = 0;
  };

  // `landmarks` 0: the exact solver; m >= 1: Nyström with m landmarks (all
  // rows when m >= n) drawn with `seed`. `stop` is polled between kernel
  // rows, factorisation steps and row chunks; once it is set the build ends
  // with util::stopped_error().
  static Result<KernelSolver> build(std::size_t n, double ridge, std::uint64_t landmarks, std::uint64_t seed,
                                    const KernelRows& rows, const util::StopSignal& stop = {});

  // The moments of the ridge weights of h kernel vectors (`block`, h x N).
  WeightMoments weight_moments(std::span<const double> block, std::size_t h, double ridge) const;
  // The same b with only the diagonal of Q (h entries, the same bits as the
  // full form's diagonal).
  WeightMoments weight_moments_diagonal(std::span<const double> block, std::size_t h, double ridge) const;

  // Overwrites each of the k vectors of N values laid end to end in
  // `values` with A^-1 v (P P^T for K with the Nyström solver).
  void solve_block(std::span<double> values, std::size_t k, double ridge) const;

  bool is_exact() const noexcept { return std::holds_alternative<Exact>(v_); }
  const Nystrom* nystrom() const noexcept { return std::get_if<Nystrom>(&v_); }
  std::size_t n() const noexcept;

 private:
  explicit KernelSolver(std::variant<Exact, Nystrom> v) : v_(std::move(v)) {}
  WeightMoments moments(std::span<const double> block, std::size_t h, double ridge, bool full) const;
  std::variant<Exact, Nystrom> v_;
};

}  // namespace tarnvelde::inference
