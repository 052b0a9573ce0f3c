/*
 * Builds objective objects from a specification and carries an objective into and out of a model's
 * stored form. Training goes through settings_from_params and build_objective, which picks the
 * object by id and then decides whether several targets are refused or wrapped. On loading, a
 * partial record is completed with defaults, from_saved validates it and recreates the
 * specification, and model_outputs checks that the rebuilt objective fits the model.
 * OutputTransform::build uses the same factory, and apply then turns margins into predictions in
 * place. max_delta_step travels beside the specification, so callers pass it separately to the
 * steps that rebuild an objective.
 */
#include "objective/factory.hpp"

#include <algorithm>
#include <memory>

#include "config/objective_params.hpp"
#include "config/params.hpp"
#include "error/internal.hpp"
#include "objective/absolute.hpp"
#include "objective/distributional/dist.hpp"
#include "objective/logistic.hpp"
#include "objective/multi_target.hpp"
#include "objective/multiclass.hpp"
#include "objective/poisson.hpp"
#include "objective/quantile.hpp"
#include "objective/ranking.hpp"
#include "objective/squared.hpp"
#include "objective/survival/aft.hpp"
#include "objective/survival/cox.hpp"
#include "objective/xendcg.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::objective {

namespace {

// The object of one id, before any multi-target wrapping; none for an id
// this build has no objective for.
ObjectivePtr build_one(const ObjectiveSpec& spec, const ObjectiveSettings& settings) {
  // The switch has no default, and Stored falls out of it to the null return, which
  // build_objective reports as an unknown objective.
  switch (spec.id()) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::SquaredLogError:
    case ObjectiveId::PseudoHuberError:
      return make_squared(spec);
    case ObjectiveId::AbsoluteError:
      // A target count of zero is raised to one, so the objective is built for at least one
      // target.
      return make_absolute(spec, std::max<std::size_t>(settings.n_targets, 1));
    case ObjectiveId::QuantileError:
      return make_quantile(spec);
    case ObjectiveId::ExpectileError:
      return make_expectile(spec);
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
      return make_logistic(spec);
    case ObjectiveId::BinaryHinge:
      return make_hinge(spec);
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob:
      return make_softmax(spec);
    case ObjectiveId::CountPoisson:
      return make_poisson(spec, settings.max_delta_step);
    case ObjectiveId::RegGamma:
      return make_gamma(spec);
    case ObjectiveId::RegTweedie:
      return make_tweedie(spec);
    case ObjectiveId::RankPairwise:
    case ObjectiveId::RankNdcg:
    case ObjectiveId::RankMap:
      return make_lambdarank(spec);
    case ObjectiveId::RankXendcg:
      return make_xendcg(spec, settings.xendcg_seed);
    case ObjectiveId::SurvivalCox:
      return make_cox(spec);
    case ObjectiveId::SurvivalAft:
      return make_aft(spec);
    case ObjectiveId::Distributional:
      return make_distributional(spec, settings.multi_output_tree, settings.seed);
    case ObjectiveId::Custom:
      // The object held by the specification is returned as it is, and none of the settings reach
      // it.
      return *spec.custom_objective();
    case ObjectiveId::Stored:
      break;
  }
  return nullptr;
}

}  // namespace

Result<ObjectivePtr> build_objective(const ObjectiveSpec& spec, const ObjectiveSettings& settings) {
  ObjectivePtr object = build_one(spec, settings);
  if (!object) return fail(Error::unknown("objective", std::string(spec.name())));
  const ObjectiveId id = spec.id();
  // This return has to stay ahead of the mask test: kSingleTargetOnlyIds also has bit 3 set, and
  // the test would otherwise refuse an id that handles several targets itself.
  if (id == ObjectiveId::AbsoluteError || id == ObjectiveId::Custom) return object;
  if (settings.n_targets < 2) return object;
  const unsigned code = spec.code();
  // The bound on code comes first because shifting a 32-bit value by 32 or more is undefined. For
  // code 8 the shifted mask is 0x3FFF, whose lowest bit is 1, so the objective is refused; for
  // code 6 the lowest bit is 0 and the object is wrapped below.
  if (code < 32 && ((kSingleTargetOnlyIds >> code) & 1u) != 0) {
    return fail(Error::invalid_data(
        "labels", text::cat("objective `", spec.name(), "` supports one target per row, got ", settings.n_targets)));
  }
  return make_multi_target(std::move(object), settings.n_targets);
}

ObjectiveSettings settings_from_params(const config::TrainingParams& params, std::size_t n_targets) {
  ObjectiveSettings s;
  s.multi_output_tree = params.multi_strategy == config::MultiStrategy::MultiOutputTree;
  s.seed = params.seed;
  s.xendcg_seed = params.seed;
  s.n_targets = n_targets;
  switch (params.max_delta_step.state) {
    case config::MaxDeltaStep::State::Value:
      s.max_delta_step = params.max_delta_step.value;
      break;
    case config::MaxDeltaStep::State::Unbounded:
      s.max_delta_step = 0.0;
      break;
    case config::MaxDeltaStep::State::Unset:
      // The 0.7 default depends on the objective, so an unset value cannot be treated like an
      // unbounded one: for count:poisson the two give 0.7 and 0.
      s.max_delta_step = params.objective.id() == ObjectiveId::CountPoisson ? 0.7 : 0.0;
      break;
  }
  return s;
}

Result<ObjectivePtr> build_objective_from_params(const config::TrainingParams& params, std::size_t n_targets) {
  return build_objective(params.objective, settings_from_params(params, n_targets));
}

// ---- stored forms ----------------------------------------------------------

std::uint8_t distribution_code_of(std::string_view name) noexcept {
  const auto family = DistFamily::parse(name);
  // The value 255 doubles as the marker for names that are no distribution family, which lets
  // from_saved compare codes for every name without a special case.
  return family ? static_cast<std::uint8_t>(family->code()) : std::uint8_t{255};
}

StoredObjectiveParams default_objective_params(std::string_view name) {
  StoredObjectiveParams d;
  d.max_delta_step = name == "count:poisson" ? 0.7 : 0.0;
  d.distribution = distribution_code_of(name);
  return d;
}

namespace {

// Replaces every default of `d` by the value the partial record holds.
StoredObjectiveParams fill_stored(const PartialStoredObjectiveParams& p, StoredObjectiveParams d) {
  // A field present in the partial record wins even when it equals or contradicts the default. A
  // distribution code that does not match the name is kept here and refused later by from_saved.
  if (p.scale_pos_weight) d.scale_pos_weight = *p.scale_pos_weight;
  if (p.max_delta_step) d.max_delta_step = *p.max_delta_step;
  if (p.tweedie_variance_power) d.tweedie_variance_power = *p.tweedie_variance_power;
  if (p.huber_slope) d.huber_slope = *p.huber_slope;
  if (p.lambdarank_num_pair_per_sample) d.lambdarank_num_pair_per_sample = *p.lambdarank_num_pair_per_sample;
  if (p.quantile_alpha) d.quantile_alpha = *p.quantile_alpha;
  if (p.expectile_alpha) d.expectile_alpha = *p.expectile_alpha;
  if (p.aft_loss_distribution) d.aft_loss_distribution = *p.aft_loss_distribution;
  if (p.aft_loss_distribution_scale) d.aft_loss_distribution_scale = *p.aft_loss_distribution_scale;
  if (p.dist_gradient) d.dist_gradient = *p.dist_gradient;
  if (p.dist_split_direction) d.dist_split_direction = *p.dist_split_direction;
  if (p.distribution) d.distribution = *p.distribution;
  return d;
}

}  // namespace

StoredObjectiveParams PartialStoredObjectiveParams::complete_for(std::string_view name) const {
  // Starting from the name's defaults matters for records that lack fields: a "dist:*" name gets
  // its family code, which from_saved requires.
  return fill_stored(*this, default_objective_params(name));
}

StoredObjectiveParams PartialStoredObjectiveParams::complete() const {
  // Without a name, a missing distribution stays 255 and a missing max_delta_step stays 0, even if
  // the model turns out to hold a distributional or Poisson objective.
  return fill_stored(*this, StoredObjectiveParams{});
}

ObjectiveSpec ObjectiveSpec::for_model() const {
  // A model keeps only the name of a custom objective, not the object that computes it. Other
  // specifications are copied unchanged.
  if (id() == ObjectiveId::Custom) return ObjectiveSpec::stored(std::string(name()));
  return *this;
}

StoredObjectiveParams ObjectiveSpec::to_saved(double max_delta_step) const {
  StoredObjectiveParams out;
  // A specification that is only a name contributes no parameters, so the record keeps its
  // defaults apart from the two fields set at the end.
  if (id() != ObjectiveId::Stored) {
    const ObjectiveParams p = params();
    out.scale_pos_weight = p.scale_pos_weight;
    out.tweedie_variance_power = p.tweedie_variance_power;
    out.huber_slope = p.huber_slope;
    out.lambdarank_num_pair_per_sample = p.lambdarank_num_pair_per_sample;
    out.quantile_alpha = p.quantile_alpha;
    out.expectile_alpha = p.expectile_alpha;
    out.aft_loss_distribution = static_cast<std::uint8_t>(p.aft_loss_distribution);
    out.aft_loss_distribution_scale = p.aft_loss_distribution_scale;
    out.dist_gradient = static_cast<std::uint8_t>(p.dist_gradient);
    // Zero is written for an unset direction, and from_saved reads zero back as unset. It also
    // accepts 255 with that meaning, so a record read with 255 is written again with 0.
    out.dist_split_direction = p.dist_split_direction ? static_cast<std::uint8_t>(*p.dist_split_direction) : 0;
  }
  out.max_delta_step = max_delta_step;
  out.distribution = distribution_code_of(name());
  return out;
}

namespace {

Error invalid_stored(std::string_view param, std::uint8_t code) {
  return Error::model_format(text::cat(
      "invalid objective parameters: ",
      Error::invalid_parameter(param, text::cat("unknown stored code ", static_cast<unsigned>(code))).to_string()));
}

}  // namespace

Result<ObjectiveSpec> ObjectiveSpec::from_saved(std::string_view name, const StoredObjectiveParams& params,
                                                std::uint64_t num_class) {
  const std::uint8_t family = distribution_code_of(name);
  // The name is the authority on the family, and the stored code has to agree with it. Any name
  // outside the families needs 255 here.
  if (params.distribution != family) {
    return fail(Error::model_format(text::cat("objective parameters name distribution ",
                                              static_cast<unsigned>(params.distribution), " for objective `", name,
                                              "`")));
  }
  // Enumerated codes outside their range come from a damaged or foreign
  // model; they are refused before they become enumeration values.
  if (params.aft_loss_distribution > 2) return fail(invalid_stored("aft_loss_distribution", params.aft_loss_distribution));
  if (params.dist_gradient > 2) return fail(invalid_stored("dist_gradient", params.dist_gradient));
  if (params.dist_split_direction > 2 && params.dist_split_direction != 255) {
    return fail(invalid_stored("dist_split_direction", params.dist_split_direction));
  }
  ObjectiveParams p;
  p.scale_pos_weight = params.scale_pos_weight;
  p.tweedie_variance_power = params.tweedie_variance_power;
  p.huber_slope = params.huber_slope;
  p.lambdarank_num_pair_per_sample = params.lambdarank_num_pair_per_sample;
  p.quantile_alpha = params.quantile_alpha;
  p.expectile_alpha = params.expectile_alpha;
  // The class count is not part of the stored record, so the caller supplies it from elsewhere in
  // the model.
  p.num_class = num_class;
  p.aft_loss_distribution = static_cast<config::AftDistribution>(params.aft_loss_distribution);
  p.aft_loss_distribution_scale = params.aft_loss_distribution_scale;
  p.dist_gradient = static_cast<config::DistGradient>(params.dist_gradient);
  if (params.dist_split_direction == 0 || params.dist_split_direction == 255) {
    p.dist_split_direction = std::nullopt;
  } else {
    p.dist_split_direction = static_cast<config::DistSplitDirection>(params.dist_split_direction);
  }
  // There are three outcomes: an error means the parameters were rejected, an empty optional leads
  // to a name-only specification, and a filled one holds the finished specification. The error
  // test must come first, since the optional exists only on success.
  auto parsed = config::check_objective_params(name, p);
  if (!parsed) return fail(Error::model_format(text::cat("invalid objective parameters: ", parsed.error().to_string())));
  if (!*parsed) return ObjectiveSpec::stored(std::string(name));
  return std::move(**parsed);
}

Status ObjectiveSpec::model_outputs(double max_delta_step, std::uint64_t num_class, std::size_t n_targets,
                                    std::size_t n_outputs) const {
  // A name-only objective cannot be built, so no output count is available to compare and the
  // model passes.
  if (id() == ObjectiveId::Stored) return {};
  // Seeds and the multi-output-tree flag stay at their defaults; the object built here is only
  // asked for its output count and then dropped.
  ObjectiveSettings settings;
  settings.n_targets = n_targets;
  settings.max_delta_step = max_delta_step;
  auto built = build_objective(*this, settings);
  if (!built) {
    return fail(Error::model_format(text::cat("objective `", name(), "` cannot be rebuilt from the stored configuration: ",
                                              built.error().to_string())));
  }
  const std::size_t have = (*built)->n_outputs();
  if (have != n_outputs) {
    return fail(Error::model_format(
        text::cat("objective `", name(), "` has ", have, " outputs but the model stores ", n_outputs)));
  }
  // Counts of 0 and 1 pass for any objective, since they do not claim several classes.
  if (id() != ObjectiveId::MultiSoftmax && id() != ObjectiveId::MultiSoftprob && num_class >= 2) {
    return fail(Error::model_format(
        text::cat("num_class ", num_class, " applies only to multiclass objectives, not `", name(), "`")));
  }
  return {};
}

// ---- output transform ------------------------------------------------------

OutputTransform OutputTransform::build(const ObjectiveSpec& spec, std::size_t n_targets, double max_delta_step) {
  // Argmax needs no objective object, so this case is settled before anything is built.
  if (spec.id() == ObjectiveId::MultiSoftmax) return argmax();
  if (spec.id() == ObjectiveId::Stored) return identity();
  ObjectiveSettings settings;
  settings.n_targets = n_targets;
  settings.max_delta_step = max_delta_step;
  auto built = build_objective(spec, settings);
  if (!built) return identity();
  return elementwise(std::move(*built));
}

std::size_t OutputTransform::apply(std::span<float> values, std::size_t k) const {
  switch (kind_) {
    case Kind::Identity:
      return k;
    case Kind::Elementwise: {
      // A piece is 4096 whole rows, so cuts at its multiples never split a row, which matters to a
      // transform that combines a row's k values. With k = 3 a piece is 12288 values. Zero k would
      // give an empty piece and is therefore kept from the parallel path.
      const std::size_t piece = k * 4096;
      if (values.size() > 32767 && piece != 0 && values.size() > piece && pool::current_num_threads() > 1) {
        pool::for_each_chunk(0, values.size(), piece,
                             [&](std::size_t lo, std::size_t hi) { objective_->transform(values.subspan(lo, hi - lo)); });
      } else {
        objective_->transform(values);
      }
      return k;
    }
    case Kind::Argmax: {
      // The check guards the division by k that follows.
      if (k == 0) throw error::InternalError("argmax transform over zero outputs");
      const std::size_t rows = values.size() / k;
      for (std::size_t i = 0; i < rows; ++i) {
        const float* row = values.data() + i * k;
        std::size_t best = 0;
        for (std::size_t j = 1; j < k; ++j) {
          // The strict comparison gives ties to the lowest index. A NaN after the first column
          // never wins, while a NaN in the first column is never beaten and yields class 0.
          if (row[j] > row[best]) best = j;
        }
        // Writing in place is sound because i never exceeds i * k, and the row has already been
        // read. With k = 3, the rows 0.1 0.7 0.2 and 0.5 0.3 0.2 leave 1 and 0 in the first two
        // slots. Later slots keep old or overwritten data, so the caller must use the returned
        // width.
        values[i] = static_cast<float>(best);
      }
      return 1;
    }
  }
  return k;
}

}  // namespace tarnvelde::objective
