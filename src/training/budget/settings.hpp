#pragma once
// The budget of budget-mode training and everything derived from it: the
// learning rate, the early-stopping patience, the round cap and, round by
// round, the mean loss reduction a tree must reach.

#include <cstdint>
#include <optional>

#include "error/error.hpp"

namespace tarnvelde::training::budget {

// Budgets lie in the open interval (0, kBudgetLimit).
inline constexpr double kBudgetLimit = 5.0;

struct BudgetSettings {
  std::optional<std::uint64_t> iteration_limit;  // at least 1 when given
  std::optional<std::uint64_t> stopping_rounds;  // at least 1 when given
  double budget = 1.0;

  // InvalidParameter `budget` "must be in (0, 5), got {}", then
  // `iteration_limit` and `stopping_rounds` "must be at least 1".
  Status validate() const;

  // round(1000 x min(4, max(1, 10^(0.35 max(b - 1, 0))))), at most the
  // iteration limit when one is given.
  std::uint64_t round_cap() const;
};

// 10^-b for b <= 1, else 10^-(1 + 0.65 (b - 1)).
double budget_learning_rate(double budget);

// The given stopping rounds, else ceil(3 x min(6, max(1, 10^(0.5 max(b - 1, 0))))).
std::uint64_t budget_patience(const BudgetSettings& settings);

// The gain target of a round from the budget, the initial mean loss L0 and
// the current mean loss L.
double budget_round_scale(double budget, double initial_loss, double current_loss);

}  // namespace tarnvelde::training::budget
