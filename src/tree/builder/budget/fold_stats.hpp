#pragma once
// Gradient statistics kept per row fold. Every training row belongs to fold
// row mod 5 for the whole run; a set of rows carries its gradient sum, hessian
// sum and row count in each fold. Totals add the five fold values in fold
// order; sums and differences of two sets are taken fold by fold.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnvelde::tree::builder::budget {

inline constexpr std::size_t kFolds = 5;

// The fold of a training row.
inline std::size_t fold_of(std::uint32_t row) noexcept { return row % kFolds; }

struct FoldStats {
  std::array<double, kFolds> grad{};
  std::array<double, kFolds> hess{};
  std::array<std::uint32_t, kFolds> count{};

  double grad_total() const noexcept { return (((grad[0] + grad[1]) + grad[2]) + grad[3]) + grad[4]; }
  double hess_total() const noexcept { return (((hess[0] + hess[1]) + hess[2]) + hess[3]) + hess[4]; }
  std::uint64_t count_total() const noexcept {
    std::uint64_t n = 0;
    for (const std::uint32_t c : count) n += c;
    return n;
  }
  bool empty() const noexcept { return count_total() == 0; }

  void add_row(std::size_t fold, double g, double h) noexcept {
    grad[fold] += g;
    hess[fold] += h;
    count[fold] += 1;
  }

  FoldStats& operator+=(const FoldStats& o) noexcept {
    for (std::size_t j = 0; j < kFolds; ++j) {
      grad[j] += o.grad[j];
      hess[j] += o.hess[j];
      count[j] += o.count[j];
    }
    return *this;
  }
  friend FoldStats operator+(FoldStats a, const FoldStats& b) noexcept { return a += b; }
  friend FoldStats operator-(FoldStats a, const FoldStats& b) noexcept {
    for (std::size_t j = 0; j < kFolds; ++j) {
      a.grad[j] -= b.grad[j];
      a.hess[j] -= b.hess[j];
      a.count[j] -= b.count[j];
    }
    return a;
  }
  // Back to all zeros, field by field (a whole-record fill of this odd size
  // compiles to a string store, slow for one record).
  void clear() noexcept {
    for (std::size_t j = 0; j < kFolds; ++j) {
      grad[j] = 0.0;
      hess[j] = 0.0;
      count[j] = 0;
    }
  }
  friend bool operator==(const FoldStats&, const FoldStats&) = default;
};

// The unclamped Newton weight of sums (G, H): -G / (H + 1e-8).
inline double unclamped_weight(double g, double h) noexcept { return -g / (h + 1e-8); }

// The second-order score of sums (G, H) under their unclamped weight w:
// -(2 G w + (H + 1e-8) w^2), which is G^2 / (H + 1e-8).
inline double set_score(double g, double h) noexcept {
  const double w = unclamped_weight(g, h);
  return -((2.0 * g) * w + (h + 1e-8) * (w * w));
}

// The IEEE total order of f64 as signed integers: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ 0x7FFFFFFFFFFFFFFFll : bits;
}

inline double set_score(const FoldStats& s) noexcept { return set_score(s.grad_total(), s.hess_total()); }

}  // namespace tarnvelde::tree::builder::budget
