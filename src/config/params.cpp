/*
 * Turns a settings record, in which a parameter may be absent, into the defaulted
 * `TrainingParams`, refusing a setting that nothing would read. `from_settings` runs numbered
 * steps on its own copy of the settings and returns the first failure, so the order of the steps
 * decides which error a caller sees when several apply. The objective is parsed first because the
 * unread-parameter rule and the metric parser both need it, and the companion check runs before
 * the booster and the tree options are built, so those steps can fill in defaults without asking
 * whether a setting belongs there. A separate helper computes element counts for buffers sized by
 * such parameters.
 */
#include "config/params.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "config/metric_entries.hpp"
#include "config/objective_params.hpp"
#include "config/settings.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::config {

// Returns the number of elements, not bytes; the byte size is computed only to test it against the
// limit. With 64-bit sizes, 2^60 rows x 1 of 8-byte elements is 2^63 bytes, one more than the
// limit of 2^63 - 1, and throws.
std::size_t checked_buffer_size(std::size_t rows, std::uint64_t per_row, std::size_t element_size) {
  // Allocation failure is the answer to sizes nobody can hold, never a cap
  // and never a wrapped product: throw std::bad_alloc as operator new would.
  constexpr auto max_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  // A size of 0 would make the byte product 0 and let every count that fits 64 bits through the
  // limit, so it counts as 1.
  if (element_size == 0) element_size = 1;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // The first product must be known not to have wrapped before the second uses it, which the
  // short-circuit order ensures. A plain multiplication would turn 2^32 x 2^32 into 0 and pass.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows), per_row, &count) ||
      __builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size), &bytes) || bytes > max_bytes)
    throw std::bad_alloc();
  // The cast cannot truncate: elements are at least one byte, so the count is no larger than
  // `max_bytes`, which fits std::size_t.
  return static_cast<std::size_t>(count);
}

// Looks at the entries, not at the length: an empty list and a list holding only `None` both give
// false.
bool TrainingParams::has_monotone_constraint() const noexcept {
  for (MonotoneDirection d : monotone_constraints)
    if (d != MonotoneDirection::None) return true;
  return false;
}

namespace {

using objective::ObjectiveParams;
using objective::ObjectiveSpec;

// `text` brings its own backticks where it quotes a setting, so the rows of the companion table
// read as "applies only with `booster=dart`" without further formatting.
Error applies_only_with(std::string_view name, std::string_view text) {
  return Error::invalid_parameter(name, text::cat("applies only with ", text));
}

// Step 1: the objective-parameter record, given values over the defaults.
ObjectiveParams objective_params_of(ParamSettings& s) {
  // Values are taken over untested; `check_objective_params` judges them afterwards. The two alpha
  // lists are moved, so their contents in `s` must not be read after this call, while the other
  // fields are copied and stay usable.
  ObjectiveParams p;
  if (s.quantile_alpha) p.quantile_alpha = std::move(*s.quantile_alpha);
  if (s.expectile_alpha) p.expectile_alpha = std::move(*s.expectile_alpha);
  if (s.num_class) p.num_class = *s.num_class;
  if (s.scale_pos_weight) p.scale_pos_weight = *s.scale_pos_weight;
  if (s.tweedie_variance_power) p.tweedie_variance_power = *s.tweedie_variance_power;
  if (s.huber_slope) p.huber_slope = *s.huber_slope;
  if (s.lambdarank_num_pair_per_sample) p.lambdarank_num_pair_per_sample = *s.lambdarank_num_pair_per_sample;
  if (s.aft_loss_distribution_scale) p.aft_loss_distribution_scale = *s.aft_loss_distribution_scale;
  if (s.aft_loss_distribution) p.aft_loss_distribution = *s.aft_loss_distribution;
  if (s.dist_gradient) p.dist_gradient = *s.dist_gradient;
  if (s.dist_split_direction) p.dist_split_direction = *s.dist_split_direction;
  return p;
}

// Step 5: settings that only apply together with another one.
Status check_companions(const ParamSettings& s) {
  // Each switch takes its default when absent, so a dependent setting given without its switch is
  // refused just as if the switch had been set to off.
  const BoosterKind booster = s.booster.value_or(BoosterKind::Gbtree);
  const bool dart = booster == BoosterKind::Dart;
  const bool boulevard = booster == BoosterKind::Boulevard;
  const bool ebm = booster == BoosterKind::Ebm;
  // Zero rounds count as no early stopping, so a tolerance given with `ebm_early_stopping_rounds`
  // = 0 is refused.
  const bool ebm_stopping = s.ebm_early_stopping_rounds && *s.ebm_early_stopping_rounds > 0;
  const bool update = s.process_type.value_or(ProcessType::Default) == ProcessType::Update;
  const bool extra_trees = s.extra_trees.value_or(false);
  const bool linear_tree = s.linear_tree.value_or(false);
  const bool quantized = s.use_quantized_grad.value_or(false);
  const bool langevin = s.langevin.value_or(false);
  const bool shrink_rate = s.model_shrink_rate && !s.model_shrink_rate->is_zero();

  // `given` is about presence, not value: `rate_drop` = 0 under gbtree is still refused although
  // it would change nothing.
  struct Row {
    std::string_view name;
    bool given;
    bool holds;
    std::string_view text;
  };
  const Row rows[] = {
      {"rate_drop", s.rate_drop.has_value(), dart, "`booster=dart`"},
      {"skip_drop", s.skip_drop.has_value(), dart, "`booster=dart`"},
      {"one_drop", s.one_drop.has_value(), dart, "`booster=dart`"},
      {"boulevard_dropout", s.boulevard_dropout.has_value(), boulevard, "`booster=boulevard`"},
      {"boulevard_truncation", s.boulevard_truncation.has_value(), boulevard, "`booster=boulevard`"},
      {"ebm_interactions", s.ebm_interactions.has_value(), ebm, "`booster=ebm`"},
      {"ebm_outer_bags", s.ebm_outer_bags.has_value(), ebm, "`booster=ebm`"},
      {"ebm_bag_fraction", s.ebm_bag_fraction.has_value(), ebm, "`booster=ebm`"},
      {"ebm_boulevard", s.ebm_boulevard.has_value(), ebm, "`booster=ebm`"},
      {"ebm_early_stopping_rounds", s.ebm_early_stopping_rounds.has_value(), ebm, "`booster=ebm`"},
      {"ebm_early_stopping_tolerance", s.ebm_early_stopping_tolerance.has_value(), ebm_stopping,
       "`ebm_early_stopping_rounds > 0`"},
      {"refresh_leaf", s.refresh_leaf.has_value(), update, "`process_type=update`"},
      {"extra_seed", s.extra_seed.has_value(), extra_trees, "`extra_trees=true`"},
      {"linear_lambda", s.linear_lambda.has_value(), linear_tree, "`linear_tree=true`"},
      {"num_grad_quant_bins", s.num_grad_quant_bins.has_value(), quantized, "`use_quantized_grad=true`"},
      {"stochastic_rounding", s.stochastic_rounding.has_value(), quantized, "`use_quantized_grad=true`"},
      {"quant_train_renew_leaf", s.quant_train_renew_leaf.has_value(), quantized, "`use_quantized_grad=true`"},
      {"diffusion_temperature", s.diffusion_temperature.has_value(), langevin, "`langevin=true`"},
      {"model_shrink_mode", s.model_shrink_mode.has_value(), shrink_rate, "a `model_shrink_rate` other than 0"},
  };
  // Table order picks the error. With gbtree and both `ebm_early_stopping_rounds` = 5 and a
  // tolerance given, the rounds row fails first and names the booster as the cause; the tolerance
  // row alone would pass.
  for (const Row& r : rows)
    if (r.given && !r.holds) return fail(applies_only_with(r.name, r.text));
  return {};
}

// Step 6: the booster with its settings.
Result<Booster> build_booster(const ParamSettings& s) {
  // Settings of other boosters are ignored here, since `check_companions` has already refused
  // them. The dart, boulevard and ebm cases fill in defaults first and then run their checker on
  // the whole group, so defaults are checked together with given values.
  switch (s.booster.value_or(BoosterKind::Gbtree)) {
    case BoosterKind::Gbtree: return Booster::gbtree();
    case BoosterKind::Gblinear: return Booster::gblinear();
    case BoosterKind::Dart: {
      DartSettings d;
      d.rate_drop = s.rate_drop.value_or(0.0);
      d.skip_drop = s.skip_drop.value_or(0.0);
      d.one_drop = s.one_drop.value_or(false);
      auto checked = check_dart_rates(d);
      if (!checked) return fail(std::move(checked.error()));
      return Booster::dart(*checked);
    }
    case BoosterKind::Boulevard: {
      BoulevardSettings b;
      b.boulevard_dropout = s.boulevard_dropout.value_or(0.0);
      // A truncation given as 0 is treated like an absent one: the field keeps the value
      // `BoulevardSettings` starts with.
      if (s.boulevard_truncation && !s.boulevard_truncation->is_zero())
        b.boulevard_truncation = s.boulevard_truncation->value;
      auto checked = check_boulevard_settings(b);
      if (!checked) return fail(std::move(checked.error()));
      return Booster::boulevard(*checked);
    }
    case BoosterKind::Ebm: {
      EbmSettings e;
      // `ebm_interactions` sizes per-term buffers downstream: see the
      // allocation rule in params.hpp.
      e.ebm_interactions = s.ebm_interactions.value_or(0);
      e.ebm_outer_bags = s.ebm_outer_bags.value_or(1);
      e.ebm_bag_fraction = s.ebm_bag_fraction.value_or(1.0);
      e.ebm_boulevard = s.ebm_boulevard.value_or(false);
      // `ebm_early_stopping` is assigned only for a positive round count, so 0 and absent give the
      // same settings.
      if (s.ebm_early_stopping_rounds && *s.ebm_early_stopping_rounds > 0) {
        const double tolerance = s.ebm_early_stopping_tolerance.value_or(DEFAULT_EBM_EARLY_STOPPING_TOLERANCE);
        // Refuses NaN and both infinities before the tolerance is stored.
        if (!std::isfinite(tolerance)) {
          return fail(Error::invalid_parameter("ebm_early_stopping_tolerance",
                                               text::cat("must be finite, got ", text::format_f64(tolerance))));
        }
        e.ebm_early_stopping = EbmEarlyStopping{*s.ebm_early_stopping_rounds, tolerance};
      }
      auto checked = check_ebm_settings(std::move(e));
      if (!checked) return fail(std::move(checked.error()));
      return Booster::ebm(std::move(*checked));
    }
  }
  // The switch has no default label and each case returns, so control gets here only with a value
  // outside the enumerators.
  error::unreachable("every booster kind is handled");
}

}  // namespace

// The settings come by value, which lets the steps move lists out of them. A step added later must
// not read a list that an earlier one has moved.
Result<TrainingParams> TrainingParams::from_settings(ParamSettings settings) {
  ParamSettings& s = settings;
  TrainingParams p;

  // 1. Objective parameters; which of them were given is taken before the
  //    lists move out.
  const ObjectiveParamsGiven given = objective_params_given(s);
  ObjectiveParams op = objective_params_of(s);

  // 2. Objective.
  const std::string objective_name = s.objective ? *s.objective : std::string("reg:squarederror");
  {
    auto parsed = check_objective_params(objective_name, op);
    // Two layers are unwrapped: an outer failure is a parameter check's own error, while a success
    // holding nothing means the name is no objective and becomes the unknown-name error.
    if (!parsed) return fail(std::move(parsed.error()));
    if (!parsed->has_value()) return fail(Error::unknown("objective", objective_name));
    p.objective = std::move(**parsed);
  }

  // 3. Objective parameters that nothing reads.
  const std::vector<std::string> no_metrics;
  // Both operands are lvalues, so the reference binds without copying the list. `no_metrics` is a
  // named local because the reference has to stay valid through steps 3 and 4.
  const std::vector<std::string>& entries = s.eval_metric ? *s.eval_metric : no_metrics;
  // Example: `huber_slope` given with the default objective is refused, but accepted once
  // `eval_metric` lists `mphe`, which reads it.
  if (auto st = check_unread_objective_params(p.objective, given, entries); !st) return fail(std::move(st.error()));

  // 4. Metrics.
  {
    auto metrics = parse_eval_metric(entries, MetricParams::of(op, p.objective));
    if (!metrics) return fail(std::move(metrics.error()));
    p.eval_metric = std::move(*metrics);
  }

  // 5. Settings that only apply together with another one.
  if (auto st = check_companions(s); !st) return fail(std::move(st.error()));

  // 6. Booster.
  {
    auto booster = build_booster(s);
    if (!booster) return fail(std::move(booster.error()));
    p.booster = std::move(*booster);
  }

  // 7. Tree options.
  if (s.process_type.value_or(ProcessType::Default) == ProcessType::Update)
    p.process_type = Process::update(s.refresh_leaf.value_or(true));
  // The optional doubles as the on switch: a seed of 0 still means on, so test for presence and
  // not for a nonzero value.
  if (s.extra_trees.value_or(false)) p.extra_trees = s.extra_seed.value_or(DEFAULT_EXTRA_SEED);
  if (s.linear_tree.value_or(false)) {
    const double lambda = s.linear_lambda.value_or(0.0);
    if (auto st = check_non_negative("linear_lambda", lambda); !st) return fail(std::move(st.error()));
    // Present with 0.0 means linear trees without a penalty; absent means linear trees are off.
    p.linear_tree = lambda;
  }
  if (s.use_quantized_grad.value_or(false)) {
    QuantizedGrad q;
    q.num_grad_quant_bins = s.num_grad_quant_bins.value_or(q.num_grad_quant_bins);
    // Both ends are allowed: 2 and 127 pass, 1 and 128 are refused.
    if (q.num_grad_quant_bins < MIN_GRAD_QUANT_BINS || q.num_grad_quant_bins > MAX_GRAD_QUANT_BINS) {
      return fail(Error::invalid_parameter(
          "num_grad_quant_bins", text::cat("must be in [", MIN_GRAD_QUANT_BINS, ", ", MAX_GRAD_QUANT_BINS,
                                           "], got ", q.num_grad_quant_bins)));
    }
    q.stochastic_rounding = s.stochastic_rounding.value_or(true);
    q.quant_train_renew_leaf = s.quant_train_renew_leaf.value_or(false);
    p.use_quantized_grad = q;
  }

  // 8. Class-balanced bagging; the pair (1, 1) leaves it off.
  if (s.pos_bagging_fraction || s.neg_bagging_fraction) {
    // A side not given counts as 1.0, so `pos_bagging_fraction` = 0.5 alone gives the pair (0.5,
    // 1.0).
    BalancedBagging b{s.pos_bagging_fraction.value_or(1.0), s.neg_bagging_fraction.value_or(1.0)};
    // NaN compares unequal to 1.0, so it goes on to the checker and is not mistaken for the pair
    // that means off.
    if (!(b.pos_bagging_fraction == 1.0 && b.neg_bagging_fraction == 1.0)) {
      auto checked = check_balanced_fractions(b);
      if (!checked) return fail(std::move(checked.error()));
      p.balanced_bagging = *checked;
    }
  }

  // 9. Query bagging takes the `subsample` fraction.
  if (s.bagging_by_query.value_or(false)) {
    // An absent `subsample` becomes 1.0 and fails the next test, so query bagging cannot be
    // switched on without an explicit fraction.
    const double fraction = s.subsample.value_or(1.0);
    if (fraction >= 1.0) {
      return fail(Error::invalid_parameter(
          "bagging_by_query", text::cat("needs `subsample` < 1, the fraction of queries kept each round, got ",
                                        text::format_f64(fraction))));
    }
    // Written as a negation so that NaN, which passes the test above because every comparison with
    // it is false, is refused here along with 0 and negative values.
    if (!(fraction > 0.0)) {
      return fail(Error::invalid_parameter(
          "bagging_by_query",
          text::cat("the fraction of queries kept must be in (0, 1), got ", text::format_f64(fraction))));
    }
    p.bagging_by_query = fraction;
    // The fraction now belongs to the queries; leaving it here as well would record the same
    // sampling twice. `subsample` = 0.8 ends as `bagging_by_query` 0.8 and `subsample` 1.0.
    p.subsample = 1.0;
  } else {
    p.subsample = s.subsample.value_or(1.0);
  }

  // 10. Langevin boosting, posterior sampling and model shrinkage.
  const bool posterior = s.posterior_sampling.value_or(false);
  if (posterior) {
    // Only an explicit false conflicts. When `langevin` is absent, `p.langevin` stays empty and
    // `langevin_on()` still answers true through `posterior_sampling`.
    if (s.langevin && !*s.langevin) {
      return fail(Error::invalid_parameter(
          "langevin", "`posterior_sampling` requires Langevin boosting; leave `langevin` unset or true"));
    }
    // Presence alone is refused, so even a rate of 0 cannot be combined with posterior sampling.
    if (s.model_shrink_rate) {
      return fail(Error::invalid_parameter(
          "model_shrink_rate", "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset"));
    }
  }
  const bool langevin = s.langevin.value_or(false);
  if (langevin) {
    Langevin l;
    if (s.diffusion_temperature) {
      const double t = *s.diffusion_temperature;
      // `isfinite` is needed besides the sign test because positive infinity is greater than 0. An
      // absent temperature stays absent in the record and is not replaced by the default here.
      if (!(std::isfinite(t) && t > 0.0)) {
        return fail(
            Error::invalid_parameter("diffusion_temperature", text::cat("must be > 0, got ", text::format_f64(t))));
      }
      l.diffusion_temperature = t;
    }
    p.langevin = l;
  }
  // An absent rate and a rate of 0 differ. With `langevin` = true, no rate gives constant
  // shrinkage at 0.001, while an explicit 0 matches neither branch and leaves shrinkage off.
  // Posterior sampling is kept out of the implied rate because its own depends on the row count,
  // which is not known here.
  if (s.model_shrink_rate && !s.model_shrink_rate->is_zero()) {
    auto checked = check_model_shrinkage(
        ModelShrink{*s.model_shrink_rate->value, s.model_shrink_mode.value_or(ShrinkMode::Constant)});
    if (!checked) return fail(std::move(checked.error()));
    p.model_shrink = *checked;
  } else if (!s.model_shrink_rate && langevin && !posterior) {
    auto checked = check_model_shrinkage(ModelShrink{LANGEVIN_DEFAULT_SHRINK_RATE, ShrinkMode::Constant});
    if (!checked) return fail(std::move(checked.error()));
    p.model_shrink = *checked;
  }

  // 11. Everything else.
  p.nthread = s.nthread.value_or(0);
  p.seed = s.seed.value_or(0);
  p.device = s.device.value_or(Device::Cpu);
  if (s.base_score) p.base_score = s.base_score->value;
  p.eta = s.eta.value_or(0.3);
  p.gamma = s.gamma.value_or(0.0);
  p.max_depth = s.max_depth.value_or(6);
  p.max_leaves = s.max_leaves.value_or(0);
  p.min_child_weight = s.min_child_weight.value_or(1.0);
  // Three outcomes: absent or null keeps `Unset`, so the objective's own default applies; 0
  // becomes `Unbounded`; another value becomes a bound. The null test must come before the
  // dereference below it.
  if (s.max_delta_step && !s.max_delta_step->is_null()) {
    const double v = *s.max_delta_step->value;
    p.max_delta_step = v == 0.0 ? MaxDeltaStep::unbounded() : MaxDeltaStep::bound(v);
  }
  p.colsample_bytree = s.colsample_bytree.value_or(1.0);
  p.colsample_bylevel = s.colsample_bylevel.value_or(1.0);
  p.colsample_bynode = s.colsample_bynode.value_or(1.0);
  p.lambda = s.lambda.value_or(1.0);
  p.alpha = s.alpha.value_or(0.0);
  p.tree_method = s.tree_method.value_or(TreeMethod::Auto);
  p.grow_policy = s.grow_policy.value_or(GrowPolicy::Depthwise);
  p.max_bin = s.max_bin.value_or(256);
  // Moved, not copied, which is fine this late because no later line reads these lists from `s`.
  // An absent list leaves the record's list empty.
  if (s.monotone_constraints) p.monotone_constraints = std::move(*s.monotone_constraints);
  if (s.interaction_constraints) p.interaction_constraints = std::move(*s.interaction_constraints);
  p.num_parallel_tree = s.num_parallel_tree.value_or(1);
  p.sampling_method = s.sampling_method.value_or(SamplingMethod::Uniform);
  p.multi_strategy = s.multi_strategy.value_or(MultiStrategy::OneOutputPerTree);
  p.path_smooth = s.path_smooth.value_or(0.0);
  p.toad_penalty_feature = s.toad_penalty_feature.value_or(0.0);
  p.toad_penalty_threshold = s.toad_penalty_threshold.value_or(0.0);
  p.posterior_sampling = posterior;
  return p;
}

}  // namespace tarnvelde::config
