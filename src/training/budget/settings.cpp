/*
 * Turns one budget number into the limits and targets of a training run. The formulas expect
 * settings that have passed validate(), above all a budget inside the open interval. Learning
 * rate, patience and round cap are fixed for the run, while budget_round_scale is evaluated again
 * as the loss changes.
 */
#include "training/budget/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::training::budget {

namespace {

// A non-negative f64 to u64: NaN and negatives to 0, beyond the range to the
// largest u64.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  // The bound is 2^64, the first f64 beyond the range; casting it or anything larger would be
  // undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Status BudgetSettings::validate() const {
  // Written as a negated range test so that NaN is refused too.
  if (!(budget > 0.0 && budget < kBudgetLimit))
    return fail(Error::invalid_parameter(
        "budget", text::cat("must be in (0, ", text::format_f64(kBudgetLimit), "), got ", text::format_f64(budget))));
  if (iteration_limit && *iteration_limit == 0)
    return fail(Error::invalid_parameter("iteration_limit", "must be at least 1"));
  // With a patience of 0 the round loop would end after its first round, as its counters start at
  // 0.
  if (stopping_rounds && *stopping_rounds == 0)
    return fail(Error::invalid_parameter("stopping_rounds", "must be at least 1"));
  return {};
}

// Budgets up to 1 give 1000 rounds, 2 gives 2239 and 3 reaches the ceiling of 4000. An iteration
// limit can only lower this.
std::uint64_t BudgetSettings::round_cap() const {
  const double grow = std::pow(10.0, 0.35 * std::max(budget - 1.0, 0.0));
  const std::uint64_t cap = saturating_u64(std::round(1000.0 * std::min(4.0, std::max(1.0, grow))));
  return iteration_limit ? std::min(cap, *iteration_limit) : cap;
}

// Both branches meet at 0.1 for a budget of 1; a budget of 2 gives 10^-1.65, about 0.022.
double budget_learning_rate(double budget) {
  const double x = budget <= 1.0 ? budget : 1.0 + 0.65 * (budget - 1.0);
  return std::pow(10.0, -x);
}

// A given value is used as it is, without the ceiling of 18. Otherwise budget 1 gives 3 rounds and
// budget 2 gives ceil(9.49) = 10.
std::uint64_t budget_patience(const BudgetSettings& settings) {
  if (settings.stopping_rounds) return *settings.stopping_rounds;
  const double grow = std::pow(10.0, 0.5 * std::max(settings.budget - 1.0, 0.0));
  return saturating_u64(std::ceil(3.0 * std::min(6.0, std::max(1.0, grow))));
}

double budget_round_scale(double budget, double initial_loss, double current_loss) {
  constexpr double kFloor = 0x1p-23;
  const double c = std::max(budget, 0.1);
  const double u = 10.0 / c;
  // Positive only while u > 2, that is for budgets below 5, which the validated range ensures.
  const double k = (u - 2.0) / ((u - 1.0) * u);
  const double p = std::pow(10.0, -std::min(c, 3.0));
  if (budget <= 0.2) return std::max(initial_loss, kFloor) * (p * k);
  // m drops to 0.85 at a budget of 1.5 and stays there, so the initial loss dominates the blend.
  // For budget 1 with losses 1.0 at the start and 0.5 now, m = 0.9, the blend is 0.95 and the
  // target about 0.0101. kFloor keeps the target above zero when the losses vanish.
  const double m = std::min(0.995, std::max(0.85, 1.0 - 0.1 * budget));
  const double blend = (1.0 - m) * current_loss + m * initial_loss;
  return (std::max(blend, kFloor) * (p * k)) * 1.2;
}

}  // namespace tarnvelde::training::budget
