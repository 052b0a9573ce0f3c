#pragma once
// The objective interface: the loss of a training run as one shared,
// immutable object usable from any thread. Operations are declared in their
// fixed order 0..17; where a shared default exists it is given here and
// objectives override only what they change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data/meta.hpp"
#include "error/error.hpp"
#include "metric/kind.hpp"
#include "objective/gradient.hpp"

namespace tarnvelde::objective {

using data::InfoView;

// The alignment of Objective::gradient_rows' bounds.
inline constexpr std::size_t kGradientRowsAlign = 8;

// The loss of one row as f64, from (margin, label). Objectives that have one
// return a new closure on every call.
using PointwiseLoss = std::function<double(float margin, float label)>;

// A replacement gradient list for split search and its column count.
struct SplitGradient {
  std::vector<GradientPair> pairs;
  std::size_t n_columns = 0;
};

class Objective {
 public:
  virtual ~Objective() = default;

  // 0: the objective's name, valid as long as the object lives.
  virtual std::string_view name() const = 0;

  // 1: margins per row.
  virtual std::size_t n_outputs() const { return 1; }

  // 2: fills out (n x K pairs) from margins (n x K), labels and optional
  // per-row weights.
  virtual void gradient(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights,
                        std::span<GradientPair> out) const = 0;

  // 3: as gradient, with the query-group offsets; most objectives ignore them.
  virtual void gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                std::optional<std::span<const float>> weights,
                                std::optional<std::span<const std::uint64_t>> groups,
                                std::span<GradientPair> out) const {
    (void)groups;
    gradient(margins, labels, weights, out);
  }

  // 4: gradient from a metadata view.
  virtual void gradient_info(std::span<const float> margins, const InfoView& info,
                             std::span<GradientPair> out) const = 0;

  // 5: gradient at a given (global) boosting round; most objectives ignore it.
  virtual void gradient_at_round(std::span<const float> margins, const InfoView& info,
                                 std::span<GradientPair> out, std::uint64_t round) const {
    (void)round;
    gradient_info(margins, info, out);
  }

  // Whether gradient_rows is available (one output per row only).
  virtual bool has_gradient_rows() const { return false; }
  // Pairs [lo, hi) of gradient_at_round(margins, info, out, round) over all
  // of margins' rows, bit for bit, from margins [lo, hi) alone; the rest of
  // `out` is left as it is. lo must be a multiple of kGradientRowsAlign, and
  // hi too unless it is the row count. Only where has_gradient_rows().
  virtual void gradient_rows(std::span<const float> margins, const InfoView& info, std::span<GradientPair> out,
                             std::uint64_t round, std::size_t lo, std::size_t hi) const;

  // 6: whether the hessians depend only on labels and weights.
  virtual bool constant_hessian() const { return false; }
  // Whether gradient_at_round writes every pair of `out` (n x K for n x K
  // margins), so a caller need not clear the buffer first.
  virtual bool fills_every_pair() const { return false; }

  // 7: margins become predictions in place (n x K).
  virtual void transform(std::span<float> values) const { (void)values; }

  // 8: one starting margin per output.
  virtual std::vector<float> initial_margins(const InfoView& info) const = 0;

  // 9: margins become what the evaluation metrics read.
  virtual void eval_transform(std::span<float> values) const { (void)values; }
  // Whether eval_transform maps every row of n_outputs() values on its own
  // and may run on several pieces of whole rows at once.
  virtual bool eval_transform_by_rows() const { return false; }

  // 10: a user base score (output space, one per output) becomes a margin.
  virtual void base_score_to_margin(std::span<float> values) const { (void)values; }

  // 11: whether a user base score lies in the objective's domain.
  virtual Status check_base_score(double base_score) const {
    (void)base_score;
    return {};
  }

  // 12: intercept margins become output-space values in place.
  virtual void margin_to_output(std::span<float> values) const { (void)values; }

  // 13: whether the dataset's labels lie in the objective's domain.
  virtual Status check_labels(const InfoView& info) const {
    (void)info;
    return {};
  }

  // 14: whether training refuses a dataset without labels.
  virtual bool needs_labels() const { return true; }

  // 15: an optional replacement gradient list for split search.
  virtual std::optional<SplitGradient> split_gradient(std::uint64_t round,
                                                      std::span<const GradientPair> gradients) const {
    (void)round;
    (void)gradients;
    return std::nullopt;
  }

  // 16: the pointwise loss, where the objective has one.
  virtual std::optional<PointwiseLoss> pointwise_loss() const { return std::nullopt; }

  // 17: the metric evaluated when the user names none.
  virtual metric::MetricKind default_metric() const = 0;
};

using ObjectivePtr = std::shared_ptr<const Objective>;

}  // namespace tarnvelde::objective
