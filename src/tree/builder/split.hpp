#pragma once
// Scoring of candidate splits and the record of a node's best split.
//
// `evaluate_split` is the standard rule: L1 soft threshold, L2 term, a bound
// on a weight's magnitude, monotone weight bounds, child weights rounded to
// f32 and a gain in f32. Its rounding steps are part of its contract: the bin
// scan kernels compute the same formula inline and must give the same bits.
// `evaluate_split_smoothed` (path smoothing) pulls each child's weight toward
// the parent's output and stays in f64.
//
// Tie rule of every split search: a candidate replaces the best when its f32
// gain is strictly greater, or, when its feature index is lower, when it is
// not smaller. Non-finite gains never replace.

#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvelde::tree::builder {

// The regularisation read by every evaluation of one tree, each value the
// parameter rounded to f32 and widened back.
struct SplitParams {
  double reg_lambda = 1.0;
  double reg_alpha = 0.0;
  double max_delta_step = 0.0;  // 0: no bound on a weight's magnitude
  double min_child_weight = 1.0;
  friend bool operator==(const SplitParams&, const SplitParams&) = default;
};

// What evaluate_split reads besides the four child sums.
struct EvaluationContext {
  SplitParams params;
  double lower = -std::numeric_limits<double>::infinity();  // the node's weight bounds
  double upper = std::numeric_limits<double>::infinity();
  float parent_gain = 0.0f;  // the node's own (negated) term
  std::int8_t monotone = 0;  // +1 increasing, -1 decreasing, 0 none
};

struct SplitEvaluation {
  bool valid = false;
  float gain = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
};

// What evaluate_split_smoothed reads of the node being split.
struct SmoothingContext {
  double path_smooth = 0.0;    // > 0
  double node_rows = 0.0;      // the node's row count
  double parent_output = 0.0;  // the node's current weight
  double count_factor = 0.0;   // node_rows / the node's hessian sum
  double parent_gain = 0.0;    // the node's own smoothed gain term
};

struct SmoothedEvaluation {
  bool valid = false;
  double gain = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

// The numeric part of a split rule.
enum class NumericKind : std::uint32_t {
  ValueThreshold = 0,  // `value`: values below it go left (exact builder)
  BinThreshold = 1,    // `position`: the global index of the last bin going left
  MissingOnly = 2,     // every present value right; `position` carries no meaning
};

struct NumericRule {
  NumericKind kind = NumericKind::MissingOnly;
  std::uint64_t position = 0;
  float value = 0.0f;

  static NumericRule bin_threshold(std::uint64_t bin) noexcept {
    return {NumericKind::BinThreshold, bin, 0.0f};
  }
  static NumericRule missing_only(std::uint64_t position = 0) noexcept {
    return {NumericKind::MissingOnly, position, 0.0f};
  }
  static NumericRule value_threshold(float v) noexcept {
    return {NumericKind::ValueThreshold, 0, v};
  }
  friend bool operator==(const NumericRule&, const NumericRule&) = default;
};

// How a node splits: a numeric rule, or the category values that go left.
struct SplitRule {
  bool categorical = false;
  NumericRule numeric;                    // when !categorical
  std::vector<std::uint32_t> categories;  // when categorical

  static SplitRule of(NumericRule r) { return SplitRule{false, r, {}}; }
  static SplitRule category_set(std::vector<std::uint32_t> values) {
    return SplitRule{true, NumericRule{}, std::move(values)};
  }
  friend bool operator==(const SplitRule&, const SplitRule&) = default;
};

// The best split of a node found so far.
struct NodeSplit {
  SplitRule rule;  // initially missing-only
  double gain = 0.0;
  double left_grad = 0.0;
  double left_hess = 0.0;
  double right_grad = 0.0;
  double right_hess = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
  std::uint32_t feature = 0;
  std::uint8_t default_left = 1;
  std::uint8_t monotone_flipped = 0;

  // The value every search starts from, and its result when nothing wins.
  static NodeSplit initial() { return NodeSplit{}; }
  friend bool operator==(const NodeSplit&, const NodeSplit&) = default;
};

// The four child sums of a candidate.
struct ChildSums {
  double left_grad = 0.0;
  double left_hess = 0.0;
  double right_grad = 0.0;
  double right_hess = 0.0;
};

// G - a when G > a, G + a when G < -a, else 0 (also for a NaN G).
inline double soft_threshold(double g, double a) noexcept {
  if (g > a) return g - a;
  if (g < -a) return g + a;
  return 0.0;
}

// The optimal weight of a child, -soft(G)/(H + lambda), limited in magnitude
// by max_delta_step when that is not 0. f64, unrounded.
double raw_weight(const SplitParams& params, double grad, double hess) noexcept;

// The child term (H + lambda) * f32(w*w) + 2G * w + 2 alpha * |w|, summed
// left to right in f64 and rounded to f32.
float child_term(const SplitParams& params, double grad, double hess, float weight) noexcept;

SplitEvaluation evaluate_split(const EvaluationContext& context, double left_grad,
                               double left_hess, double right_grad, double right_hess) noexcept;
inline SplitEvaluation evaluate_split(const EvaluationContext& context, const ChildSums& s) noexcept {
  return evaluate_split(context, s.left_grad, s.left_hess, s.right_grad, s.right_hess);
}

// Asserts lower <= upper (neither NaN) in the clamp.
SmoothedEvaluation evaluate_split_smoothed(const SmoothingContext& smoothing, double left_grad,
                                           double left_hess, double right_grad,
                                           double right_hess, const SplitParams& params,
                                           double lower, double upper, std::int8_t monotone);

// The candidate replacement rule on f32 gains: `gain` of `feature` against
// the best's gain `best_gain` (rounded to f32) of `best_feature`. The caller
// drops non-finite gains first.
inline bool replaces(float gain, std::uint32_t feature, float best_gain,
                     std::uint32_t best_feature) noexcept {
  if (feature < best_feature) return !(best_gain > gain);
  return gain > best_gain;
}

// Makes `best` the numeric split `rule` of `feature` with the given gain,
// sums and f32 weights (widened); monotone_flipped 0, a held category list
// released.
void store_numeric_split(NodeSplit& best, NumericRule rule, const ChildSums& sums,
                         std::uint8_t default_left, float gain, float left_weight,
                         float right_weight, std::uint32_t feature);

// Scores candidates of one node and one feature and keeps the best.
struct SplitEvaluator {
  SplitParams params;
  // A plain parent_gain (standard rule) or a SmoothingContext (path smoothing).
  std::variant<float, SmoothingContext> gain_source = 0.0f;
  double node_grad = 0.0;
  double node_hess = 0.0;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  std::uint32_t feature = 0;
  std::int8_t monotone = 0;

  EvaluationContext context() const noexcept;

  // Replaces `best` with the candidate when it is valid, its gain is finite
  // and it wins under the replacement rule.
  void evaluate(NodeSplit& best, NumericRule rule, const ChildSums& sums,
                std::uint8_t default_left) const;
};

// The budget builder's acceptance test: the gain, both hessian sums and both
// learning-rate-scaled weights are finite in f32.
bool children_weights_finite(double max_delta_step, float learning_rate, double gain,
                             std::pair<double, double> left, std::pair<double, double> right);

}  // namespace tarnvelde::tree::builder
