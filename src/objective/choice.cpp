/*
 * Binds each objective id to one alternative of the payload variant and reads the values back. The
 * constructor is the gate: it compares the payload's index with the one payload_index_of gives for
 * the id, so name() can later unpack the variant by id alone. The value accessors go the other way
 * and test which alternative is held, without looking at the id. from_spec copies the held values
 * over a record of defaults, which is what params() returns.
 */
#include "objective/choice.hpp"

#include <array>

#include "error/internal.hpp"
#include "objective/objective.hpp"
#include "text/cat.hpp"
#include "util/variant_index.hpp"

namespace tarnvelde::objective {

namespace {

// Indexed by the numeric value of ObjectiveId, so the order must follow the enum: id 13 (RegGamma)
// reads entry 13, "reg:gamma". An entry put in the middle would shift the names of the ids after
// it.
constexpr std::array<std::string_view, 21> kBuiltinNames = {
    "reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
    "reg:quantileerror", "reg:expectileerror", "reg:logistic",         "binary:logistic",
    "binary:logitraw",  "binary:hinge",        "multi:softmax",        "multi:softprob",
    "count:poisson",    "reg:gamma",           "reg:tweedie",          "rank:pairwise",
    "rank:ndcg",        "rank:map",            "rank:xendcg",          "survival:cox",
    "survival:aft",
};

using Payload = ObjectiveSpec::Payload;

template <class T>
constexpr std::size_t alt() {
  return util::variant_index<Payload, T>();
}

// The payload alternative each id carries.
std::size_t payload_index_of(ObjectiveId id) {
  switch (id) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
    case ObjectiveId::RegGamma: return alt<ScalePosWeight>();
    case ObjectiveId::PseudoHuberError: return alt<HuberSlope>();
    case ObjectiveId::QuantileError:
    case ObjectiveId::ExpectileError: return alt<AlphaList>();
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob: return alt<NumClass>();
    case ObjectiveId::RegTweedie: return alt<TweediePower>();
    case ObjectiveId::RankPairwise:
    case ObjectiveId::RankNdcg:
    case ObjectiveId::RankMap: return alt<RankPairs>();
    case ObjectiveId::SurvivalAft: return alt<AftParams>();
    case ObjectiveId::Distributional:
      return alt<DistParams>();
    case ObjectiveId::Custom: return alt<CustomObjective>();
    case ObjectiveId::Stored: return alt<StoredName>();
    case ObjectiveId::SquaredLogError:
    case ObjectiveId::AbsoluteError:
    case ObjectiveId::BinaryHinge:
    case ObjectiveId::CountPoisson:
    case ObjectiveId::RankXendcg:
    case ObjectiveId::SurvivalCox: return alt<NoPayload>();
  }
  // Reached by a value that matches no enumerator, such as 23 cast to ObjectiveId. The call must
  // not return, since the function has no result to give after it.
  error::internal_failure(text::cat("objective id ", static_cast<unsigned>(id), " is not defined"));
}

}  // namespace

std::string_view builtin_objective_name(ObjectiveId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return i < kBuiltinNames.size() ? kBuiltinNames[i] : std::string_view();
}

ObjectiveSpec::ObjectiveSpec(ObjectiveId id, Payload payload) : id_(id), payload_(std::move(payload)) {
  // Tests the member, because the parameter has been moved from. For example, RegTweedie with a
  // NumClass payload stops here, and so does an id that is not in the enum.
  if (payload_.index() != payload_index_of(id_))
    error::internal_failure(text::cat("objective id ", static_cast<unsigned>(id_), " holds the wrong payload"));
  // name() dereferences this pointer without a test, so a null one is refused at construction.
  if (const auto* c = std::get_if<CustomObjective>(&payload_); c != nullptr && !c->objective)
    error::internal_failure("custom objective choice without an objective");
}

std::optional<double> ObjectiveSpec::scale_pos_weight() const noexcept {
  if (const auto* p = get_if<ScalePosWeight>()) return p->scale_pos_weight;
  return std::nullopt;
}

std::optional<double> ObjectiveSpec::huber_slope() const noexcept {
  if (const auto* p = get_if<HuberSlope>()) return p->huber_slope;
  return std::nullopt;
}

// Points into the payload rather than copying the list, so the result lasts only while this choice
// lives and is not assigned to.
const std::vector<double>* ObjectiveSpec::alphas() const noexcept {
  if (const auto* p = get_if<AlphaList>()) return &p->alphas;
  return nullptr;
}

std::optional<std::uint64_t> ObjectiveSpec::num_class() const noexcept {
  if (const auto* p = get_if<NumClass>()) return p->num_class;
  return std::nullopt;
}

std::optional<double> ObjectiveSpec::tweedie_variance_power() const noexcept {
  if (const auto* p = get_if<TweediePower>()) return p->tweedie_variance_power;
  return std::nullopt;
}

std::optional<std::uint64_t> ObjectiveSpec::lambdarank_num_pair_per_sample() const noexcept {
  if (const auto* p = get_if<RankPairs>()) return p->lambdarank_num_pair_per_sample;
  return std::nullopt;
}

const AftParams* ObjectiveSpec::aft_params() const noexcept { return get_if<AftParams>(); }

const DistParams* ObjectiveSpec::dist_params() const noexcept { return get_if<DistParams>(); }

std::optional<DistFamily> ObjectiveSpec::family() const noexcept {
  if (const auto* p = get_if<DistParams>()) return p->family;
  return std::nullopt;
}

const std::shared_ptr<const Objective>* ObjectiveSpec::custom_objective() const noexcept {
  if (const auto* p = get_if<CustomObjective>()) return &p->objective;
  return nullptr;
}

std::string_view ObjectiveSpec::name() const {
  switch (id_) {
    // std::get throws on a wrong alternative; the constructor's index check rules that out for
    // these three ids.
    case ObjectiveId::Distributional: return std::get<DistParams>(payload_).family.name();
    case ObjectiveId::Custom: return std::get<CustomObjective>(payload_).objective->name();
    case ObjectiveId::Stored: return std::get<StoredName>(payload_).name;
    default: return builtin_objective_name(id_);
  }
}

ObjectiveParams ObjectiveSpec::params() const { return ObjectiveParams::from_spec(*this); }

ObjectiveParams ObjectiveParams::from_spec(const ObjectiveSpec& spec) {
  ObjectiveParams out;
  // Each branch is chosen at compile time, because a field such as huber_slope exists in just one
  // alternative. NoPayload, CustomObjective and StoredName match no branch and leave the defaults.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ScalePosWeight>) {
          out.scale_pos_weight = p.scale_pos_weight;
        } else if constexpr (std::is_same_v<T, HuberSlope>) {
          out.huber_slope = p.huber_slope;
        } else if constexpr (std::is_same_v<T, AlphaList>) {
          // Both ids use AlphaList, so the type alone cannot pick the field. With alphas {0.1,
          // 0.9}, id 4 fills quantile_alpha and leaves expectile_alpha empty; id 5 does the
          // reverse.
          if (spec.id() == ObjectiveId::QuantileError)
            out.quantile_alpha = p.alphas;
          else
            out.expectile_alpha = p.alphas;
        } else if constexpr (std::is_same_v<T, NumClass>) {
          out.num_class = p.num_class;
        } else if constexpr (std::is_same_v<T, TweediePower>) {
          out.tweedie_variance_power = p.tweedie_variance_power;
        } else if constexpr (std::is_same_v<T, RankPairs>) {
          out.lambdarank_num_pair_per_sample = p.lambdarank_num_pair_per_sample;
        } else if constexpr (std::is_same_v<T, AftParams>) {
          out.aft_loss_distribution_scale = p.aft_loss_distribution_scale;
          out.aft_loss_distribution = p.aft_loss_distribution;
        } else if constexpr (std::is_same_v<T, DistParams>) {
          // The family has no field in the flat record, so it is not carried over; it shows in the
          // choice's name.
          out.dist_gradient = p.dist_gradient;
          out.dist_split_direction = p.dist_split_direction;
        }
      },
      spec.payload());
  return out;
}

}  // namespace tarnvelde::objective
