// The ranking metrics "ndcg", "map" and "pre", each with an optional "@k"
// cutoff. A query group's rows are ranked by prediction (highest first,
// stable); the data set's score is the weighted mean of the group scores, a
// group weighing as much as its first row.
//
// Group scores may be computed in parallel, one task per group; they are
// collected in group order and summed in that order, so the score equals the
// serial one for any worker count.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "objective/argsort.hpp"
#include "objective/common.hpp"
#include "objective/query.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

constexpr double kRankingNaN = std::numeric_limits<double>::quiet_NaN();

// "pre" without a cutoff looks at the top 32 rows of each group.
constexpr std::uint64_t kDefaultPrecisionCutoff = 32;
// Labels of "pre" must lie this close (in f32) to 0 or to 1.
constexpr float kBinaryLabelTolerance = 1e-6f;
// Groups are scored in parallel only when they hold this many rows together.
constexpr std::size_t kGroupParallelRows = 4096;

enum class RankKind : std::uint8_t { Ndcg, Map, Pre };

// Unsigned order of the keys is the IEEE total order of the f64 values.
inline std::uint64_t total_order_key(double v) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  return (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
}

// Sorts descending in total order. Values equal in total order have equal
// bits, so any comparison sort gives the same list.
void sort_descending(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) > total_order_key(b); });
}

// Sum over the first n ranked gains of (2^y - 1) / log2(j + 2), from -0.
template <class LabelAt>
double discounted_gain(std::size_t n, LabelAt label_at) {
  double sum = -0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double y = label_at(j);
    sum += (std::exp2(y) - 1.0) * (1.0 / std::log2(static_cast<double>(j) + 2.0));
  }
  return sum;
}

double ndcg_at_k(std::span<const std::size_t> order, std::span<const float> labels, std::size_t n) {
  const double dcg = discounted_gain(n, [&](std::size_t j) { return static_cast<double>(labels[order[j]]); });
  std::vector<double> ideal = data::detail::alloc_vector<double>(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) ideal[i] = static_cast<double>(labels[i]);
  sort_descending(ideal);
  const double idcg = discounted_gain(n, [&](std::size_t j) { return ideal[j]; });
  // No relevant row (or only negative gains): the group scores 0.
  if (idcg > 0.0 || std::isnan(idcg)) return dcg / idcg;
  return 0.0;
}

double map_at_k(std::span<const std::size_t> order, std::span<const float> labels, std::size_t n) {
  std::size_t relevant = 0;
  for (const float y : labels) relevant += y > 0.0f ? 1 : 0;
  if (relevant == 0) return 0.0;
  std::size_t hits = 0;
  double sum = 0.0;
  for (std::size_t j = 1; j <= n; ++j) {
    if (labels[order[j - 1]] > 0.0f) {
      ++hits;
      sum += static_cast<double>(hits) / static_cast<double>(j);
    }
  }
  // Divided by the group's relevant count, not by min(relevant, k).
  return sum / static_cast<double>(relevant);
}

double precision_at_k(std::span<const std::size_t> order, std::span<const float> labels, std::size_t n,
                      float group_weight) {
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const float term = labels[order[j]] * group_weight;
    sum += static_cast<double>(term);
  }
  return sum / static_cast<double>(n);
}

bool near_binary(float y) noexcept {
  return std::fabs(y) < kBinaryLabelTolerance || std::fabs(y - 1.0f) < kBinaryLabelTolerance;
}

class RankingMetric final : public Metric {
 public:
  RankingMetric(RankKind kind, std::optional<std::uint64_t> cutoff, std::string name)
      : kind_(kind), cutoff_(cutoff), name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  bool higher_is_better() const override { return true; }

  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return evaluate_grouped(predictions, labels, weights, std::nullopt);
  }

  double evaluate_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                          Groups groups) const override {
    if (predictions.size() != labels.size()) return kRankingNaN;
    if (weights && weights->size() != labels.size()) return kRankingNaN;
    if (kind_ == RankKind::Pre) {
      for (const float y : labels) {
        if (!near_binary(y)) return kRankingNaN;
      }
    }

    const std::vector<objective::RowRange> ranges = objective::query_group_ranges(labels.size(), groups);
    auto group_weight = [&](const objective::RowRange& r) { return weights ? (*weights)[r.start] : 1.0f; };

    std::vector<double> scores = data::detail::alloc_vector<double>(ranges.size());
    auto score_group = [&](std::size_t g) {
      const objective::RowRange& r = ranges[g];
      const float w = group_weight(r);
      if (w == 0.0f) return;  // left out of both sums below
      scores[g] = group_score(predictions.subspan(r.start, r.end - r.start),
                              labels.subspan(r.start, r.end - r.start), w);
    };

    std::size_t rows = 0;
    for (const auto& r : ranges) rows += r.end - r.start;
    if (ranges.size() > 1 && rows >= kGroupParallelRows && pool::current_num_threads() >= 2) {
      pool::for_each_index(0, ranges.size(), score_group);
    } else {
      for (std::size_t g = 0; g < ranges.size(); ++g) score_group(g);
    }

    double numerator = 0.0;
    double denominator = 0.0;
    for (std::size_t g = 0; g < ranges.size(); ++g) {
      const float w = group_weight(ranges[g]);
      if (w == 0.0f) continue;
      const double wd = static_cast<double>(w);
      // The precision of a group already carries its weight.
      numerator += kind_ == RankKind::Pre ? scores[g] : scores[g] * wd;
      denominator += wd;
    }
    if (!(denominator > 0.0)) return 0.0;
    const double score = numerator / denominator;
    if (kind_ == RankKind::Pre) return score <= 1.0 ? score : 1.0;  // a NaN quotient gives 1
    return score;
  }

  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    if (!objective::check_label_lengths(view)) return kRankingNaN;
    const std::span<const float> labels = view.labels ? *view.labels : std::span<const float>{};
    return evaluate_grouped(predictions, labels, view.weights, view.group_ptr);
  }

  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name_); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }

 private:
  double group_score(std::span<const float> predictions, std::span<const float> labels, float weight) const {
    const std::size_t m = labels.size();
    const std::size_t n =
        cutoff_ && *cutoff_ < m ? static_cast<std::size_t>(*cutoff_) : m;
    const std::vector<std::size_t> order = objective::argsort_by_score(predictions);
    switch (kind_) {
      case RankKind::Ndcg:
        return ndcg_at_k(order, labels, n);
      case RankKind::Map:
        return map_at_k(order, labels, n);
      case RankKind::Pre:
        return precision_at_k(order, labels, n, weight);
    }
    error::unreachable("ranking metric kind");
  }

  RankKind kind_;
  std::optional<std::uint64_t> cutoff_;
  std::string name_;
};

}  // namespace

MetricPtr make_ranking_metric(const MetricKind& kind) {
  RankKind rank_kind = RankKind::Ndcg;
  switch (kind.id()) {
    case MetricId::Ndcg:
      rank_kind = RankKind::Ndcg;
      break;
    case MetricId::Map:
      rank_kind = RankKind::Map;
      break;
    case MetricId::Pre:
      rank_kind = RankKind::Pre;
      break;
    default:
      error::internal_failure(text::cat("make_ranking_metric: metric id ", static_cast<unsigned>(kind.code()),
                                        " is not a ranking metric"));
  }
  const std::optional<std::uint64_t> k = kind.cutoff();
  TARNVELDE_ASSERT(k.has_value(), "ranking metric: kind without a cutoff");
  std::optional<std::uint64_t> cutoff;
  if (*k != 0) {
    cutoff = *k;
  } else if (rank_kind == RankKind::Pre) {
    cutoff = kDefaultPrecisionCutoff;
  }
  return std::make_unique<RankingMetric>(rank_kind, cutoff, kind.name());
}

}  // namespace tarnvelde::metric
