// "nll" and "crps": the negative log-likelihood and the continuous ranked
// probability score of each row's label under the row's predicted
// distribution, averaged with row weights.
//
// A row's predictions are the natural parameters of its distribution (one
// for dist:poisson, two for the other families), rows one after another. The
// per-row values are computed in parallel into one slot per row, then summed
// on the calling thread in row order, so the score does not depend on the
// worker count.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "objective/common.hpp"
#include "objective/distributional/family.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

constexpr double kDistributionNaN = std::numeric_limits<double>::quiet_NaN();

class DistributionalMetric final : public Metric {
 public:
  DistributionalMetric(bool crps, objective::DistFamily family) : crps_(crps), family_(family) {}

  std::string_view name() const override { return crps_ ? "crps" : "nll"; }
  bool higher_is_better() const override { return false; }

  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return score(predictions, labels, weights);
  }

  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    if (!objective::check_label_lengths(view)) return kDistributionNaN;
    const std::span<const float> labels = view.labels ? *view.labels : std::span<const float>{};
    if (view.labels && view.n_targets > 1) {
      // One weight per label: each row weight repeated per label column.
      auto expanded = objective::expand_weights_per_target(view);
      if (!expanded) return kDistributionNaN;
      if (*expanded) return score(predictions, labels, std::span<const float>(**expanded));
      return score(predictions, labels, std::nullopt);
    }
    return score(predictions, labels, view.weights);
  }

  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView&) const override { return params_per_row(); }

 private:
  std::size_t params_per_row() const noexcept { return family_ == objective::DistFamily::Poisson ? 1 : 2; }

  double score(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
    const std::size_t n = labels.size();
    const std::size_t m = params_per_row();
    std::size_t n_params = 0;
    if (__builtin_mul_overflow(n, m, &n_params) || predictions.size() != n_params) return kDistributionNaN;
    if (weights && weights->size() != n) return kDistributionNaN;

    // A row of weight 0 is never evaluated; its slot stays 0 and it is left
    // out of the sums (a NaN weight does not compare equal to 0).
    std::vector<double> values = data::detail::alloc_vector<double>(n);
    auto rows = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (weights && (*weights)[i] == 0.0f) continue;
        objective::family::Distribution d;
        d.family = family_;
        d.p1 = static_cast<double>(predictions[i * m]);
        d.p2 = m == 2 ? static_cast<double>(predictions[i * m + 1]) : 0.0;
        const double y = static_cast<double>(labels[i]);
        values[i] = crps_ ? objective::family::crps(d, y) : -objective::family::log_prob(d, y);
      }
    };
    if (pool::current_num_threads() > 1) {
      pool::for_range(0, n, 1, rows);  // recursive halves, adaptive
    } else {
      rows(0, n);
    }

    double sum = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (weights) {
        const float w = (*weights)[i];
        if (w == 0.0f) continue;
        sum += values[i] * static_cast<double>(w);
        total += static_cast<double>(w);
      } else {
        sum += values[i];
        total += 1.0;
      }
    }
    return total > 0.0 ? sum / total : 0.0;
  }

  bool crps_;
  objective::DistFamily family_;
};

}  // namespace

MetricPtr make_distributional_metric(const MetricKind& kind) {
  const bool nll = kind.id() == MetricId::Nll;
  if (!nll && kind.id() != MetricId::Crps) {
    error::internal_failure(text::cat("make_distributional_metric: metric id ", static_cast<unsigned>(kind.code()),
                                      " is not a distributional metric"));
  }
  const std::optional<objective::DistFamily> family = kind.family();
  TARNVELDE_ASSERT(family.has_value(), "distributional metric: kind without a family");
  return std::make_unique<DistributionalMetric>(!nll, *family);
}

}  // namespace tarnvelde::metric
