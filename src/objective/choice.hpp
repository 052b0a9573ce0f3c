#pragma once
// ObjectiveSpec: the choice of objective with the parameters its id carries,
// and ObjectiveParams, the flat record of every objective parameter.
//
// Ids and what each carries:
//   0 reg:squarederror, 6 reg:logistic, 7 binary:logistic, 8 binary:logitraw,
//   13 reg:gamma                         ScalePosWeight
//   2 reg:pseudohubererror               HuberSlope
//   4 reg:quantileerror, 5 reg:expectileerror   AlphaList
//   10 multi:softmax, 11 multi:softprob  NumClass
//   14 reg:tweedie                       TweediePower
//   15 rank:pairwise, 16 rank:ndcg, 17 rank:map  RankPairs
//   20 survival:aft                      AftParams
//   21 dist:*                            DistParams (with the family)
//   22 a custom objective object         CustomObjective
//   255 a stored name only               StoredName
//   1, 3, 9, 12, 18, 19                  nothing (NoPayload)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/enums.hpp"
#include "error/error.hpp"
#include "objective/distribution.hpp"

namespace tarnvelde::objective {

class Objective;
struct ObjectiveParams;
struct StoredObjectiveParams;  // objective/factory.hpp

enum class ObjectiveId : std::uint8_t {
  SquaredError = 0,
  SquaredLogError = 1,
  PseudoHuberError = 2,
  AbsoluteError = 3,
  QuantileError = 4,
  ExpectileError = 5,
  RegLogistic = 6,
  BinaryLogistic = 7,
  BinaryLogitraw = 8,
  BinaryHinge = 9,
  MultiSoftmax = 10,
  MultiSoftprob = 11,
  CountPoisson = 12,
  RegGamma = 13,
  RegTweedie = 14,
  RankPairwise = 15,
  RankNdcg = 16,
  RankMap = 17,
  RankXendcg = 18,
  SurvivalCox = 19,
  SurvivalAft = 20,
  Distributional = 21,
  Custom = 22,
  Stored = 255,
};

// The names of ids 0..20 ("reg:squarederror" ... "survival:aft"); empty for
// any other id.
std::string_view builtin_objective_name(ObjectiveId id) noexcept;

struct NoPayload {
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};
struct ScalePosWeight {
  double scale_pos_weight;
  friend bool operator==(const ScalePosWeight&, const ScalePosWeight&) = default;
};
struct HuberSlope {
  double huber_slope;
  friend bool operator==(const HuberSlope&, const HuberSlope&) = default;
};
struct AlphaList {
  std::vector<double> alphas;
  friend bool operator==(const AlphaList&, const AlphaList&) = default;
};
struct NumClass {
  std::uint64_t num_class;
  friend bool operator==(const NumClass&, const NumClass&) = default;
};
struct TweediePower {
  double tweedie_variance_power;
  friend bool operator==(const TweediePower&, const TweediePower&) = default;
};
struct RankPairs {
  std::uint64_t lambdarank_num_pair_per_sample;
  friend bool operator==(const RankPairs&, const RankPairs&) = default;
};
struct AftParams {
  double aft_loss_distribution_scale;
  config::AftDistribution aft_loss_distribution;
  friend bool operator==(const AftParams&, const AftParams&) = default;
};
struct DistParams {
  config::DistGradient dist_gradient;
  std::optional<config::DistSplitDirection> dist_split_direction;  // absent: not given
  DistFamily family;
  friend bool operator==(const DistParams&, const DistParams&) = default;
};
struct CustomObjective {
  std::shared_ptr<const Objective> objective;  // never null
  // Same object (pointer identity).
  friend bool operator==(const CustomObjective&, const CustomObjective&) = default;
};
struct StoredName {
  std::string name;
  friend bool operator==(const StoredName&, const StoredName&) = default;
};

class ObjectiveSpec {
 public:
  using Payload = std::variant<NoPayload, ScalePosWeight, HuberSlope, AlphaList, NumClass, TweediePower,
                               RankPairs, AftParams, DistParams, CustomObjective, StoredName>;

  // A choice of `id` with its payload. The payload must be the one the id
  // carries (table above); anything else is an internal error.
  ObjectiveSpec(ObjectiveId id, Payload payload);

  // Choices of the ids that carry nothing (1, 3, 9, 12, 18, 19).
  static ObjectiveSpec plain(ObjectiveId id) { return ObjectiveSpec(id, NoPayload{}); }
  static ObjectiveSpec with_scale_pos_weight(ObjectiveId id, double w) { return ObjectiveSpec(id, ScalePosWeight{w}); }
  static ObjectiveSpec pseudo_huber(double slope) { return ObjectiveSpec(ObjectiveId::PseudoHuberError, HuberSlope{slope}); }
  static ObjectiveSpec with_alphas(ObjectiveId id, std::vector<double> alphas) {
    return ObjectiveSpec(id, AlphaList{std::move(alphas)});
  }
  static ObjectiveSpec multiclass(ObjectiveId id, std::uint64_t num_class) { return ObjectiveSpec(id, NumClass{num_class}); }
  static ObjectiveSpec tweedie(double power) { return ObjectiveSpec(ObjectiveId::RegTweedie, TweediePower{power}); }
  static ObjectiveSpec ranking(ObjectiveId id, std::uint64_t pairs) { return ObjectiveSpec(id, RankPairs{pairs}); }
  static ObjectiveSpec aft(double scale, config::AftDistribution distribution) {
    return ObjectiveSpec(ObjectiveId::SurvivalAft, AftParams{scale, distribution});
  }
  static ObjectiveSpec distributional(DistFamily family, config::DistGradient gradient,
                                      std::optional<config::DistSplitDirection> split_direction) {
    return ObjectiveSpec(ObjectiveId::Distributional, DistParams{gradient, split_direction, family});
  }
  static ObjectiveSpec custom(std::shared_ptr<const Objective> objective) {
    return ObjectiveSpec(ObjectiveId::Custom, CustomObjective{std::move(objective)});
  }
  static ObjectiveSpec stored(std::string name) { return ObjectiveSpec(ObjectiveId::Stored, StoredName{std::move(name)}); }

  ObjectiveId id() const noexcept { return id_; }
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(id_); }
  const Payload& payload() const noexcept { return payload_; }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The values a choice carries; none when its id does not carry that value.
  std::optional<double> scale_pos_weight() const noexcept;
  std::optional<double> huber_slope() const noexcept;
  const std::vector<double>* alphas() const noexcept;  // ids 4 and 5
  std::optional<std::uint64_t> num_class() const noexcept;
  std::optional<double> tweedie_variance_power() const noexcept;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample() const noexcept;
  const AftParams* aft_params() const noexcept;
  const DistParams* dist_params() const noexcept;
  std::optional<DistFamily> family() const noexcept;  // id 21 only
  const std::shared_ptr<const Objective>* custom_objective() const noexcept;

  // The objective's name: the fixed names for ids 0..20, the family's name for
  // id 21, the custom objective's own name for id 22, the stored text for id
  // 255. Never fails; valid as long as the choice lives.
  std::string_view name() const;

  // The flat parameter record of this choice (ObjectiveParams::from_spec).
  ObjectiveParams params() const;

  // The name recorded and shown for a model's objective; the same text as
  // name().
  std::string_view stored_name() const { return name(); }

  // Stored forms (defined with the factory, objective/factory.cpp).
  //
  // The choice a model keeps: a custom objective (id 22) becomes a stored name
  // (id 255) holding a copy of its name; every other choice is copied.
  ObjectiveSpec for_model() const;
  // The parameter record stored beside stored_name(), with the run's
  // max_delta_step.
  StoredObjectiveParams to_saved(double max_delta_step) const;
  // The choice of a stored name and record: a known name parsed and checked as
  // for training, an unknown name kept as id 255. Error::ModelFormat when the
  // record's distribution does not match the name or a parameter is invalid.
  static Result<ObjectiveSpec> from_saved(std::string_view name, const StoredObjectiveParams& params,
                                          std::uint64_t num_class);
  // Whether a loaded model's output count and num_class fit this objective
  // (always for id 255); Error::ModelFormat otherwise.
  Status model_outputs(double max_delta_step, std::uint64_t num_class, std::size_t n_targets,
                       std::size_t n_outputs) const;

  friend bool operator==(const ObjectiveSpec&, const ObjectiveSpec&) = default;

 private:
  ObjectiveId id_;
  Payload payload_;
};

// Every objective parameter, with its default when a choice does not carry it.
struct ObjectiveParams {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::uint64_t num_class = 0;
  double scale_pos_weight = 1.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  double aft_loss_distribution_scale = 1.0;
  config::AftDistribution aft_loss_distribution = config::AftDistribution::Normal;
  config::DistGradient dist_gradient = config::DistGradient::Fisher;
  std::optional<config::DistSplitDirection> dist_split_direction;

  // The defaults with the values `choice` carries put in (lists copied). Ids
  // that carry nothing, 22 and 255 give the defaults alone.
  static ObjectiveParams from_spec(const ObjectiveSpec& spec);

  friend bool operator==(const ObjectiveParams&, const ObjectiveParams&) = default;
};

}  // namespace tarnvelde::objective
