#pragma once
// BoostedModel: the trained model behind a Booster. The trees of a boosted
// ensemble (or a linear booster's coefficients), the starting margins, the
// objective with its stored max_delta_step, the output and feature counts,
// and the optional records of some training modes. Read-only once shared;
// push_tree, trees_mut, set_trees and set_objective (exclusive owner only)
// are the only operations that empty a cache.
//
// Tree order: round r owns trees [r*T, (r+1)*T), T = trees_per_round(). In a
// scalar-leaf model tree h adds weight(h) x leaf to output (h / npt) mod
// n_outputs: the npt trees of output 0 first, then those of output 1, ...; a
// vector-leaf tree adds its whole leaf vector.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data/rows.hpp"
#include "ebm/record.hpp"
#include "error/error.hpp"
#include "model/boulevard.hpp"
#include "model/once_cell.hpp"
#include "model/shrinkage.hpp"
#include "objective/choice.hpp"
#include "objective/factory.hpp"
#include "tree/compact/layout.hpp"
#include "tree/regtree.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {
class DMatrix;
}
namespace tarnvelde::config {
struct TrainingParams;
}
namespace tarnvelde::json {
class Value;
class Writer;
}

namespace tarnvelde::model {

enum class ModelFormat : std::uint8_t;  // model/format.hpp

// The linear booster: weights feature-major (feature f, output k at
// f * n_outputs + k) and one bias per output.
struct LinearModel {
  std::vector<float> weights;
  std::vector<float> bias;
  friend bool operator==(const LinearModel&, const LinearModel&) = default;
};

// One bound of an iteration range over rounds.
struct IterationBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::uint64_t value = 0;

  static IterationBound included(std::uint64_t k) { return {Kind::Included, k}; }
  static IterationBound excluded(std::uint64_t k) { return {Kind::Excluded, k}; }
  static IterationBound unbounded() { return {Kind::Unbounded, 0}; }
};

// A pair of round bounds. A missing range (std::nullopt where one is taken)
// means the rounds up to and including best_iteration.
struct IterationRange {
  IterationBound start;
  IterationBound end;

  // begin..end: begin included, end excluded.
  static IterationRange rounds(std::uint64_t begin, std::uint64_t end) {
    return {IterationBound::included(begin), IterationBound::excluded(end)};
  }
  // ..: every round.
  static IterationRange all() { return {IterationBound::unbounded(), IterationBound::unbounded()}; }
};

// A resolved half-open round range [begin, end).
struct RoundRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RoundRange&, const RoundRange&) = default;
};

// Values of a batch prediction, row-major: n_rows x width.
struct PredictionMatrix {
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t width = 0;
};

// Leaf ids: n_rows x n_trees, row-major, RegTree node indices.
struct LeafIds {
  std::vector<std::uint32_t> ids;
  std::size_t n_rows = 0;
  std::size_t n_trees = 0;
};

struct UncheckedBoostedModel;  // model/unchecked.hpp
struct SizeReport;             // model/compact/size_report.hpp

class BoostedModel {
 public:
  // ---- record (fields in stored order; trees and objective via accessors) ----
  std::vector<float> base_score;         // one per output, margin space
  std::uint64_t num_class = 0;           // multiclass: n_outputs; else 0 or 1
  std::uint64_t n_outputs = 1;
  std::uint64_t n_targets = 1;
  std::uint64_t n_features = 0;
  std::optional<std::uint64_t> best_iteration;
  std::optional<std::vector<float>> tree_weights;  // one per tree; absent: all 1.0
  std::uint64_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;

  BoostedModel(objective::ObjectiveSpec objective, double max_delta_step)
      : objective_(std::move(objective)), max_delta_step_(max_delta_step) {}

  // The empty model a fresh training run fills (training/prepare.cpp).
  static BoostedModel for_training(const config::TrainingParams& params, const objective::Objective& objective,
                                   std::uint64_t n_targets, std::uint64_t n_features,
                                   std::vector<float> intercepts);

  const std::vector<tree::RegTree>& trees() const noexcept { return trees_; }
  const objective::ObjectiveSpec& objective() const noexcept { return objective_; }
  double max_delta_step() const noexcept { return max_delta_step_; }

  // ---- mutators (exclusive owner; model.cpp) ----

  // Pads or cuts tree_weights to one entry per existing tree (1.0 fill; an
  // absent list stays absent while there are no trees), appends `weight` and
  // the tree, and empties the forest cache.
  void push_tree(tree::RegTree tree, float weight);
  // The trees for in-place change; empties the forest cache.
  std::vector<tree::RegTree>& trees_mut();
  // Replaces the tree list (model readers); empties the forest cache.
  void set_trees(std::vector<tree::RegTree> trees);
  // Stores the objective and max_delta_step and empties the transform cache.
  void set_objective(objective::ObjectiveSpec objective, double max_delta_step);

  // ---- derived counts (model.cpp) ----

  // Whether the model has trees and its first tree has leaf vectors.
  bool has_vector_leaves() const noexcept;
  // npt when has_vector_leaves(), else npt x n_outputs.
  std::uint64_t trees_per_round() const noexcept;
  // (whole rounds, leftover trees).
  std::pair<std::uint64_t, std::uint64_t> num_boosted_rounds() const;
  std::pair<std::uint64_t, std::uint64_t> rounds_and_remainder() const { return num_boosted_rounds(); }
  std::uint64_t rounds() const { return num_boosted_rounds().first; }
  // The tree count, or min(count, (best_iteration + 1) x T).
  std::uint64_t trees_to_best_iteration() const;
  // Whether any of the first tree-count weights differs from 1.0 (NaN does).
  bool has_tree_weights() const noexcept;
  // Whether a weight of trees [i, j) differs from 1.0 (NaN does); false
  // without weights or for an empty range.
  bool weights_differ_in(std::size_t i, std::size_t j) const noexcept;
  // tree_weights[t], or 1.0 without a list (an index past it asserts).
  float tree_weight(std::size_t t) const;
  // The output a scalar-leaf tree serves: (t / npt) mod n_outputs.
  std::size_t output_of_tree(std::size_t t) const noexcept {
    return static_cast<std::size_t>((t / num_parallel_tree) % n_outputs);
  }
  // Whether a tree of [t0, t1) carries linear leaves.
  bool any_linear_leaves(std::size_t t0, std::size_t t1) const noexcept;

  // ---- ranges (range.cpp) ----

  // The rounds [begin, end) a range selects; errors name `name`.
  Result<RoundRange> resolve_iteration_range(const std::optional<IterationRange>& range,
                                             std::string_view name) const;

  // ---- validation and assembly (validate.cpp, unchecked.cpp) ----

  Status validate() const;
  Status validate_shrinkage() const;
  static Result<BoostedModel> from_unchecked(UncheckedBoostedModel stored);

  // ---- prediction inputs (leaf.cpp) ----

  // The matrix's feature count against the model's, then its base-margin
  // length (none, one per row, or one per row and output).
  Status check_prediction_matrix(const data::DMatrix& data) const;

  // ---- model formats (model/format.cpp, model/json/, model/xgboost/,
  //      model/native/, model/lightgbm/) ----

  // Decodes and validates a model of a known format.
  static Result<BoostedModel> load(std::span<const std::uint8_t> bytes, ModelFormat format);
  // Encodes the model in `format`.
  Result<std::vector<std::uint8_t>> save(ModelFormat format) const;
  // Writes the own JSON document where the writer stands (model/json/).
  void to_json(json::Writer& writer) const;
  // The XGBoost model document as a value tree (model/xgboost/writer.cpp).
  Result<json::Value> to_xgboost() const;
  // A validated model from an XGBoost document value (model/xgboost/reader.cpp).
  static Result<BoostedModel> from_xgboost(const json::Value& document);
  // A validated model from LightGBM 4.x model text (model/lightgbm/).
  static Result<BoostedModel> from_lightgbm(std::string_view text);
  // The native container's model, not yet validated (model/native/).
  static Result<BoostedModel> from_sections(std::span<const std::uint8_t> bytes);

  // ---- slicing (slice.cpp) ----

  // Every step-th round of begin..end as a new model.
  Result<BoostedModel> slice(std::uint64_t begin, std::uint64_t end, std::uint64_t step) const;

  // ---- size report (model/compact/size_report.cpp) ----

  // The native byte size beside the compact encoding's size and counts; the
  // compact encoder's refusals first, then the native writer's.
  Result<SizeReport> size_report() const;

  // ---- caches ----

  // The compact layout of the trees, built once on first use.
  const tree::compact::CompactForest& compact_forest() const;
  // The margin-to-prediction step, built once on first use.
  const objective::OutputTransform& output_transform() const;
  bool output_transform_built() const noexcept { return transform_cache_.filled(); }
  // A model of the same objective, max_delta_step, base_score, counts and
  // num_parallel_tree holding `trees`: no best iteration, tree weights or
  // records; the built output transform carried over.
  BoostedModel with_trees(std::vector<tree::RegTree> trees) const;
  // Carries `other`'s built transform over (models of the same objective).
  void share_output_transform(const BoostedModel& other) { transform_cache_.share(other.transform_cache_); }

  // ---- batch margins (margins.cpp) ----

  // Margins of the rows over a resolved range; the errors of range resolution
  // and the shrunk-range refusal ("... so {}..{} has no meaning; use a range
  // starting at 0"), and stopped_error() once `stop` is set (polled before
  // each chunk of rows).
  Result<PredictionMatrix> predict_margins(const data::RowSource& rows,
                                           const std::optional<IterationRange>& range,
                                           const util::StopSignal& stop = {}) const;
  // initial_margins plus trees [t0, t1) (or the linear booster); once `stop`
  // is set, the rows not reached keep their initial margins.
  std::vector<float> accumulate_margins(const data::RowSource& rows, std::size_t t0,
                                        std::size_t t1, const util::StopSignal& stop = {}) const;
  // Round-by-round margins of a shrunk model: before round r's raw tree
  // outputs, margins are rescaled by factors[r] (skipped at exactly 1.0).
  // `stop` as in accumulate_margins.
  void predict_shrunk_rounds(std::span<const double> factors, const data::RowSource& rows,
                             std::span<float> margins, std::uint64_t round_begin,
                             std::uint64_t round_end, const util::StopSignal& stop = {}) const;

  // ---- single rows (single_row.cpp) ----

  // Feature count, infinities ("invalid row: non-missing feature values must
  // be finite"), range, shrunk-range refusal, in that order.
  Result<RoundRange> check_row(std::span<const float> row,
                               const std::optional<IterationRange>& range) const;
  // Outputs [s, n) of one row into out[0, n - s); never allocates.
  void predict_row_range(std::span<const float> row, std::uint64_t b, std::uint64_t e,
                         std::uint64_t s, std::uint64_t n, std::span<float> out) const;
  // Class index of the largest output (first maximum; NaN never wins).
  std::uint64_t predict_row_class(std::span<const float> row, std::uint64_t b,
                                  std::uint64_t e) const;
  // Adds trees [t0, t1) (weighted) for outputs [o0, o1) of one row to out;
  // a partial output range of a scalar model stands for one round from t0.
  void compact_predict_row(std::span<const float> row, std::size_t t0, std::size_t t1,
                           std::size_t o0, std::size_t o1, std::span<float> out) const;

  // ---- transforms (transform.cpp) ----

  PredictionMatrix transform_margins(PredictionMatrix margins) const;
  Status transform_margins_into(std::span<const float> margins, std::span<float> out) const;

  // ---- leaves (leaf.cpp) ----

  // Leaf ids of every tree of every round; stopped_error() once `stop` is
  // set (polled before each chunk of rows).
  Result<LeafIds> predict_leaf(const data::DMatrix& data, const util::StopSignal& stop = {}) const;

 private:
  std::vector<tree::RegTree> trees_;
  objective::ObjectiveSpec objective_;
  double max_delta_step_ = 0.0;
  OnceCell<tree::compact::CompactForest> forest_cache_;
  OnceCell<objective::OutputTransform> transform_cache_;
};

// Leaf ids of the trees of a range starting at round 0 (leaf.cpp);
// stopped_error() once `stop` is set (polled before each chunk of rows).
Result<LeafIds> predict_leaf_ids(const BoostedModel& model, const data::DMatrix& data,
                                 const std::optional<IterationRange>& range, const util::StopSignal& stop = {});

// Whether either list holds an infinity or a NaN.
bool any_non_finite(std::span<const float> first, std::span<const float> second) noexcept;

// The bracketed list of f32 values of model messages: "[1.0, NaN, 1e-5]".
std::string float_list(std::span<const float> values);

}  // namespace tarnvelde::model
