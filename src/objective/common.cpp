/*
 * Splits rows into chunks, checks the lengths of a dataset view, and computes starting values from
 * gradients or labels. check_label_lengths comes before work that depends on those lengths:
 * expand_weights_per_target passes its error on, while newton_intercept_of turns it into a NaN
 * result. newton_intercept_of then asks the objective for gradients at zero margins and hands them
 * to newton_intercept for the sums. Unaligned row bounds, and an output count of zero in the
 * Newton step, are internal errors rather than data errors.
 */
#include "objective/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/objective.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective {

void Objective::gradient_rows(std::span<const float>, const InfoView&, std::span<GradientPair>, std::uint64_t,
                              std::size_t, std::size_t) const {
  error::internal_failure(text::cat("gradient_rows called on objective `", name(), "`, which has none"));
}

// Checks gradient_rows' bounds against the row count and the alignment.
void check_gradient_rows(std::size_t n, std::size_t lo, std::size_t hi) {
  // With an alignment of A (above 5) and n = 2A + 5, the range [A, 2A + 5) passes because hi is n,
  // while [A, 2A + 3) is refused.
  if (!(lo <= hi && hi <= n && lo % kGradientRowsAlign == 0 && (hi % kGradientRowsAlign == 0 || hi == n)))
    error::internal_failure(text::cat("gradient rows [", lo, ", ", hi, ") of ", n, " are not aligned"));
}

std::vector<std::pair<std::size_t, std::size_t>> row_chunks(std::size_t n, bool parallel) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  if (n == 0) return chunks;
  if (!parallel || n < kRowParallelThreshold) {
    chunks.emplace_back(0, n);
    return chunks;
  }
  // The arithmetic must stay the same as in for_each_row_chunk. For n = 20,000 it gives 2 chunks,
  // [0, 8192) and [8192, 20000); the threshold above ensures at least 2 here.
  const std::size_t n_chunks = n / kRowChunk;
  chunks.reserve(n_chunks);
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const std::size_t lo = c * kRowChunk;
    chunks.emplace_back(lo, c + 1 == n_chunks ? n : lo + kRowChunk);
  }
  return chunks;
}

bool gradient_lengths_agree(std::span<const float> margins, std::span<const float> labels,
                            std::optional<std::span<const float>> weights,
                            std::span<const GradientPair> out, std::size_t k) noexcept {
  if (k == 0 || margins.size() % k != 0) return false;
  const std::size_t n = margins.size() / k;
  if (labels.size() != margins.size() || out.size() != margins.size()) return false;
  return !weights || weights->size() == n;
}

Status check_label_lengths(const data::InfoView& view) {
  const std::size_t t = view.labels ? view.n_targets : 1;
  const std::uint64_t rows = view.n_rows;
  // Divides instead of multiplying, so the test itself cannot overflow. Without it, rows * t could
  // wrap round to a small number that matches the label count below.
  if (t != 0 && rows > std::numeric_limits<std::uint64_t>::max() / t) {
    return std::unexpected(Error::invalid_data(
        "labels", text::cat(t, " targets for ", rows, " rows overflow usize")));
  }
  if (view.labels && view.labels->size() != view.n_rows * t) {
    return std::unexpected(Error::invalid_data(
        "labels", text::cat(view.labels->size(), " labels for ", view.n_rows, " rows of ", view.n_targets,
                            " targets")));
  }
  if (view.weights && view.weights->size() != view.n_rows) {
    return std::unexpected(Error::invalid_data(
        "weights", text::cat(view.weights->size(), " weights for ", view.n_rows, " rows")));
  }
  if (view.label_bounds) {
    if (view.label_bounds->lower.size() != view.n_rows) {
      return std::unexpected(Error::invalid_data(
          "label_lower_bound",
          text::cat(view.label_bounds->lower.size(), " label_lower_bound for ", view.n_rows, " rows")));
    }
    if (view.label_bounds->upper.size() != view.n_rows) {
      return std::unexpected(Error::invalid_data(
          "label_upper_bound",
          text::cat(view.label_bounds->upper.size(), " label_upper_bound for ", view.n_rows, " rows")));
    }
  }
  return {};
}

Result<std::optional<std::vector<float>>> expand_weights_per_target(const data::InfoView& view) {
  if (auto st = check_label_lengths(view); !st) return std::unexpected(std::move(st.error()));
  if (!view.labels) {
    return std::unexpected(
        Error::invalid_data("labels", text::cat(0, " labels for ", view.n_rows, " rows of ", 1, " targets")));
  }
  if (!view.weights) return std::optional<std::vector<float>>{};
  const std::size_t t = view.n_targets;
  std::vector<float> out;
  out.reserve(view.n_rows * t);
  // Weights {1, 2} with 3 targets become {1, 1, 1, 2, 2, 2}.
  for (float w : *view.weights) out.insert(out.end(), t, w);
  return std::optional<std::vector<float>>{std::move(out)};
}

std::vector<float> newton_intercept(std::span<const GradientPair> gradients, std::size_t n_outputs) {
  if (n_outputs == 0) throw error::InternalError("newton_intercept: zero outputs");
  const std::size_t k = n_outputs;
  // Integer division drops an incomplete last row: 7 pairs with k = 2 count as 3 rows.
  const std::size_t rows = gradients.size() / k;
  std::vector<double> g(k, 0.0);
  std::vector<double> h(k, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    const GradientPair* row = gradients.data() + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      g[j] += static_cast<double>(row[j].grad);
      h[j] += static_cast<double>(row[j].hess);
    }
  }
  std::vector<float> out(k);
  for (std::size_t j = 0; j < k; ++j) {
    // NaN needs its own test because std::max(NaN, 1e-6) returns NaN. A gradient sum of -3 over a
    // hessian sum of 2 gives 1.5; a zero or negative hessian sum is raised to 1e-6.
    const double denom = std::isnan(h[j]) ? 1e-6 : std::max(h[j], 1e-6);
    out[j] = static_cast<float>(-g[j] / denom);
  }
  return out;
}

std::vector<float> newton_intercept_of(const Objective& objective, const data::InfoView& view) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The result has one element here even when the objective has several outputs, and the error
  // text is dropped.
  if (!check_label_lengths(view)) return {nan};
  if (!view.labels && view.n_rows > 0) return {nan};
  const std::size_t k = objective.n_outputs();
  if (k == 0) throw error::InternalError("newton intercept: objective without outputs");
  const std::vector<float> margins(view.n_rows * k, 0.0f);
  std::vector<GradientPair> pairs(view.n_rows * k, GradientPair{0.0f, 0.0f});
  objective.gradient(margins, labels_or_empty(view), view.weights, pairs);
  return newton_intercept(pairs, k);
}

float weighted_label_mean(std::span<const float> labels, std::optional<std::span<const float>> weights) {
  if (weights) {
    double total = 0.0;
    for (float w : *weights) total += static_cast<double>(w);
    // Written as a negation so that a NaN total also returns 0.
    if (weights->empty() || !(total > 0.0)) return 0.0f;
    const std::size_t m = std::min(weights->size(), labels.size());
    double mean = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      // Each label is divided by the total before it is weighted: weights {1, 3} and labels {2, 4}
      // give 1 * 0.5 + 3 * 1 = 3.5. Another order of operations could change the rounding.
      mean += static_cast<double>((*weights)[i]) * (static_cast<double>(labels[i]) / total);
    }
    return static_cast<float>(mean);
  }
  if (labels.empty()) return 0.0f;
  const double n = static_cast<double>(labels.size());
  double mean = 0.0;
  // Dividing each label first keeps the running value on the scale of the labels instead of
  // letting a sum grow with the row count.
  for (float y : labels) mean += static_cast<double>(y) / n;
  return static_cast<float>(mean);
}

}  // namespace tarnvelde::objective
