#pragma once
// Fixtures of the request-check, intercept and settings tests: an objective
// whose answers the test sets, and small dense matrices with metadata.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "objective/objective.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::testing {

// An objective that computes nothing: name, output count, label needs, the
// label and base-score checks, the margin conversion and the estimated
// intercepts are all set by the test.
class StubObjective final : public objective::Objective {
 public:
  std::string stub_name = "reg:squarederror";
  std::size_t outputs = 1;
  bool labels_needed = true;
  std::optional<Error> label_error;
  std::optional<Error> base_score_error;
  std::function<void(std::span<float>)> to_margin;  // unset: identity
  std::vector<float> intercepts{0.0f};
  mutable std::vector<float> seen_base_scores;  // what base_score_to_margin received

  std::string_view name() const override { return stub_name; }
  std::size_t n_outputs() const override { return outputs; }
  void gradient(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                std::span<objective::GradientPair> out) const override {
    for (auto& p : out) p = {0.0f, 1.0f};
  }
  void gradient_info(std::span<const float>, const objective::InfoView&,
                     std::span<objective::GradientPair> out) const override {
    for (auto& p : out) p = {0.0f, 1.0f};
  }
  std::vector<float> initial_margins(const objective::InfoView&) const override { return intercepts; }
  void base_score_to_margin(std::span<float> values) const override {
    seen_base_scores.assign(values.begin(), values.end());
    if (to_margin) to_margin(values);
  }
  Status check_base_score(double) const override {
    if (base_score_error) return fail(*base_score_error);
    return {};
  }
  Status check_labels(const objective::InfoView&) const override {
    if (label_error) return fail(*label_error);
    return {};
  }
  bool needs_labels() const override { return labels_needed; }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Rmse); }
};

// A dense rows x cols matrix of small distinct values.
inline data::DMatrix plain_matrix(std::size_t rows, std::size_t cols) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7);
  auto m = data::DMatrix::from_dense(v, rows, cols, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

// The setter's result, which the fixture expects to succeed.
inline data::DMatrix expect_matrix(Result<data::DMatrix> m) {
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

inline data::DMatrix with_labels(data::DMatrix m, std::vector<float> labels, std::size_t n_targets = 1) {
  return expect_matrix(data::DMatrix::set_labels(std::move(m), labels, n_targets));
}

// rows x cols with labels 0, 1, 0, 1, ... in `n_targets` columns.
inline data::DMatrix labelled_matrix(std::size_t rows, std::size_t cols, std::size_t n_targets = 1) {
  std::vector<float> y(rows * n_targets);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 2);
  return with_labels(plain_matrix(rows, cols), std::move(y), n_targets);
}

inline data::DMatrix with_weights(data::DMatrix m, std::vector<float> w) {
  return expect_matrix(data::DMatrix::set_weights(std::move(m), w));
}
inline data::DMatrix with_base_margin(data::DMatrix m, std::size_t length) {
  std::vector<float> b(length, 0.5f);
  return expect_matrix(data::DMatrix::set_base_margin(std::move(m), b));
}
inline data::DMatrix with_groups(data::DMatrix m, std::vector<std::uint64_t> sizes) {
  return expect_matrix(data::DMatrix::set_group_sizes(std::move(m), sizes));
}
inline data::DMatrix with_feature_weights(data::DMatrix m) {
  std::vector<float> w(m.n_cols(), 1.0f);
  return expect_matrix(data::DMatrix::set_feature_weights(std::move(m), w));
}

// "<ok>" or the error's text.
inline std::string status_text(const Status& s) { return s ? std::string("<ok>") : s.error().to_string(); }

}  // namespace tarnvelde::testing
