/*
 * Checks a complete TrainingParams record for values out of range and for options that cannot be
 * combined. TrainingParams::validate runs the groups in a fixed order and returns the first
 * refusal, which names one parameter and gives the reason. Single values come first, then growth,
 * sampling and split options, then the rules of particular boosters. Later groups lean on earlier
 * ones: they divide by eta or compare against upper bounds alone because the scalar rules have
 * already passed. Nothing here changes the record.
 */
#include "config/validate.hpp"

#include <cmath>
#include <string>

#include "config/objective_params.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::config {

namespace {

using objective::ObjectiveId;

// Builds the failed Status for one parameter. The name is the setting the caller is told to
// change, which in a conflict between two options is a choice made at each call.
Status refuse(std::string_view name, std::string message) {
  return fail(Error::invalid_parameter(name, std::move(message)));
}

// Returns from the enclosing function when a check fails, so it fits only functions whose return
// type can be built from that Status. The expression is evaluated once. The do/while form makes it
// a single statement, which lets validate() use it under an if without braces.
#define TARNVELDE_VALIDATE_TRY(expr)                              \
  do {                                                   \
    if (auto st_ = (expr); !st_) return st_;             \
  } while (0)

bool is_gblinear(const TrainingParams& p) { return p.booster.kind() == BoosterKind::Gblinear; }

// The name comes from the enum's own spelling table, so the messages below quote the device by its
// enum name.
std::string_view gpu_name() { return enum_name(Device::Gpu); }

// The f32 bounds of a positive finite single-precision value: above 2^-150 a
// value rounds to a nonzero f32; from 2^128 - 2^103 on it rounds to infinity.
constexpr double F32_ZERO_BOUND = 0x1p-150;
// Both bounds are themselves excluded. The largest finite f32 is 2^128 - 2^104, and this bound
// lies halfway between it and 2^128, where round-to-even goes up to infinity. Likewise 2^-150 is
// half of the smallest subnormal, 2^-149, and the tie goes to zero.
constexpr double F32_INF_BOUND = 3.4028235677973366e38;

// Objectives that query bagging accepts. A new ranking objective has to be added here, or
// check_query_bagging will refuse it.
bool is_rank_objective(ObjectiveId id) {
  return id == ObjectiveId::RankPairwise || id == ObjectiveId::RankNdcg || id == ObjectiveId::RankMap ||
         id == ObjectiveId::RankXendcg;
}

// Objectives that class-balanced bagging accepts. A custom loss is not among them, whatever its
// labels look like.
bool is_binary_objective(ObjectiveId id) {
  return id == ObjectiveId::BinaryLogistic || id == ObjectiveId::BinaryLogitraw || id == ObjectiveId::BinaryHinge;
}

// A phrase that starts with its verb: callers put the subject in front, as in "L1 regularization
// makes leaf values nonlinear...", and may add advice after it.
constexpr std::string_view BOULEVARD_LEAF_REASON =
    "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
// A full clause, to which the EBM checks append what the parameter must be.
constexpr std::string_view EBM_TERM_FEATURES = "`booster = ebm` fixes every tree's features to its term";

}  // namespace

// With eta 0.5 and temperature 4 the product is 2 and the scale is sqrt(2 / 2) = 1; a higher
// temperature or eta gives less noise. A zero product gives infinity and a negative one NaN, so
// the caller has to test the result.
double langevin_noise_scale(double eta, double temperature) noexcept { return std::sqrt(2.0 / (temperature * eta)); }

// Shared by the boulevard booster and the EBM with ebm_boulevard, so that both give the same
// reason. It returns an Error and not a Status, which is why the callers wrap it in fail().
Error refuse_balanced_bagging() {
  return Error::invalid_parameter(
      "pos_bagging_fraction",
      "class-balanced bagging keeps a row with a probability set by its label, so a leaf is no longer a linear "
      "smoother of the labels; Boulevard needs uniform `subsample`");
}

// These rules look at one value at a time, with a few device, objective and penalty conflicts
// among them. The numbers in the comments count the single refusals in order, and that order
// decides which one is reported when several apply.
Status check_scalar_rules(const TrainingParams& p) {
  // 1-2
  if (!(std::isfinite(p.eta) && p.eta > 0.0)) return refuse("eta", text::cat("must be > 0, got ", text::format_f64(p.eta)));
  // The last argument is true for eta and max_delta_step, the two that must be above zero, and
  // false for the values that may be zero. The check follows the sign test because a positive
  // double such as 1e-60 can still be too small for an f32.
  TARNVELDE_VALIDATE_TRY(check_f32_range("eta", p.eta, true));
  // 3-6
  TARNVELDE_VALIDATE_TRY(check_non_negative("gamma", p.gamma));
  TARNVELDE_VALIDATE_TRY(check_f32_range("gamma", p.gamma, false));
  TARNVELDE_VALIDATE_TRY(check_non_negative("min_child_weight", p.min_child_weight));
  TARNVELDE_VALIDATE_TRY(check_f32_range("min_child_weight", p.min_child_weight, false));
  // 7-8
  if (auto bound = p.max_delta_step.bound_value()) {
    // Zero is refused here and does not mean "no bound"; that case is the absent value, which
    // skips this block. The negated test also catches NaN and infinity.
    if (!(std::isfinite(*bound) && *bound > 0.0)) {
      return refuse("max_delta_step", text::cat("a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got ",
                                                text::format_f64(*bound)));
    }
    TARNVELDE_VALIDATE_TRY(check_f32_range("max_delta_step", *bound, true));
  }
  // 9-12
  TARNVELDE_VALIDATE_TRY(check_non_negative("lambda", p.lambda));
  TARNVELDE_VALIDATE_TRY(check_f32_range("lambda", p.lambda, false));
  TARNVELDE_VALIDATE_TRY(check_non_negative("alpha", p.alpha));
  TARNVELDE_VALIDATE_TRY(check_f32_range("alpha", p.alpha, false));
  // 13-17
  TARNVELDE_VALIDATE_TRY(check_unit_interval("subsample", p.subsample));
  // Zero gets a refusal of its own for the row fraction; the three column fractions below have the
  // interval test alone.
  if (p.subsample == 0.0) return refuse("subsample", "must be > 0");
  TARNVELDE_VALIDATE_TRY(check_unit_interval("colsample_bytree", p.colsample_bytree));
  TARNVELDE_VALIDATE_TRY(check_unit_interval("colsample_bylevel", p.colsample_bylevel));
  TARNVELDE_VALIDATE_TRY(check_unit_interval("colsample_bynode", p.colsample_bynode));
  // 18-21
  TARNVELDE_VALIDATE_TRY(check_non_negative("toad_penalty_feature", p.toad_penalty_feature));
  TARNVELDE_VALIDATE_TRY(check_non_negative("toad_penalty_threshold", p.toad_penalty_threshold));
  if (p.reuse_penalty_on()) {
    if (is_gblinear(p))
      return refuse("toad_penalty_feature", "reuse penalties need a tree booster (`gbtree` or `dart`)");
    // path_smooth has not been checked for sign yet. A negative value passes this comparison and
    // is refused later by check_split_extras.
    if (p.extra_trees || p.path_smooth > 0.0 || p.grow_policy == GrowPolicy::Symmetric) {
      return refuse("toad_penalty_feature",
                    "reuse penalties are not supported with `extra_trees`, `path_smooth`, or `grow_policy=symmetric`");
    }
  }
  // 22-26
  if (p.device == Device::Metal) return refuse("device", "`metal` requires building with the `metal` feature on macOS");
  if (p.device == Device::Gpu) {
    // Auto passes along with Hist, as only Exact and Approx are refused.
    if (p.tree_method == TreeMethod::Exact || p.tree_method == TreeMethod::Approx)
      return refuse("device", text::cat("`", gpu_name(), "` requires `tree_method = hist` (or `auto`)"));
    if (p.use_quantized_grad) return refuse("device", text::cat("`", gpu_name(), "` does not support `use_quantized_grad`"));
    if (is_gblinear(p)) return refuse("device", text::cat("`", gpu_name(), "` needs a tree booster (`gbtree` or `dart`)"));
    if (p.process_type.is_update()) {
      return refuse("device", text::cat("`", gpu_name(),
                                        "` does not support `process_type = update` (refresh grows no trees)"));
    }
  }
  // 27
  if (p.base_score && !std::isfinite(*p.base_score)) return refuse("base_score", "must be finite");
  // 28
  if (const auto* dist = p.objective.dist_params()) {
    // The direction is refused only if it was set, so a distributional objective without it works
    // with one output per tree.
    if (dist->dist_split_direction && p.multi_strategy == MultiStrategy::OneOutputPerTree) {
      return refuse("dist_split_direction",
                    "chooses the structure of shared trees and needs `multi_strategy=multi_output_tree`");
    }
  }
  // 29
  if (p.objective.id() == ObjectiveId::Custom) {
    const std::string_view name = p.objective.name();
    // The lookup is limited to custom losses because a built-in objective would find its own name
    // and be refused.
    if (is_known_objective(name)) {
      return refuse("objective", text::cat("the custom loss is named `", name,
                                           "`, a built-in objective's name, as which a saved model would reload; "
                                           "rename the loss"));
    }
  }
  // 30
  if (p.num_parallel_tree < 1 || p.num_parallel_tree > MAX_NUM_PARALLEL_TREE) {
    return refuse("num_parallel_tree",
                  text::cat("must be in [1, ", MAX_NUM_PARALLEL_TREE, "], got ", p.num_parallel_tree));
  }
  return {};
}

// Called for gblinear only. Options that act on trees, rows or columns must hold their neutral
// value, so that a setting without effect is refused and not silently ignored.
Status check_gblinear_rules(const TrainingParams& p) {
  if (p.num_parallel_tree != 1)
    return refuse("num_parallel_tree", "gblinear grows no trees, so it cannot grow forests; must be 1");
  // An exact comparison is enough because 1 is exactly representable; a fraction of 0.999 is
  // refused like any other.
  if (p.subsample != 1.0) return refuse("subsample", "gblinear updates from every row and does not subsample; must be 1");
  if (p.sampling_method == SamplingMethod::GradientBased)
    return refuse("sampling_method", "gblinear does not sample rows; `gradient_based` needs a tree booster");
  // Pairing names with values lets the refusal name the first fraction that differs: with bytree 1
  // and bylevel 0.8 it names colsample_bylevel.
  const std::pair<std::string_view, double> colsample[] = {
      {"colsample_bytree", p.colsample_bytree},
      {"colsample_bylevel", p.colsample_bylevel},
      {"colsample_bynode", p.colsample_bynode},
  };
  for (const auto& [name, v] : colsample)
    if (v != 1.0) return refuse(name, "gblinear updates every feature and does not sample columns; must be 1");
  if (p.has_monotone_constraint()) return refuse("monotone_constraints", "gblinear does not apply monotone constraints");
  if (!p.interaction_constraints.empty())
    return refuse("interaction_constraints", "gblinear does not apply interaction constraints");
  return {};
}

Status check_growth_rules(const TrainingParams& p) {
  // This group runs for every booster, so a max_bin of 1 is refused for gblinear too.
  if (p.max_bin < 2) return refuse("max_bin", text::cat("must be >= 2, got ", p.max_bin));
  // Zero means no limit for either setting, so both at zero would leave growth unbounded. Either
  // one is enough: max_leaves 0 with max_depth 6 passes.
  if (p.grow_policy == GrowPolicy::Lossguide && p.max_leaves == 0 && p.max_depth == 0)
    return refuse("max_leaves", "lossguide growth needs a bound: set max_leaves or max_depth");
  if (p.grow_policy == GrowPolicy::Symmetric) {
    if (is_gblinear(p)) return refuse("grow_policy", "`symmetric` growth needs a tree booster (`gbtree` or `dart`)");
    // Symmetric growth needs a real depth, so the zero that means "no limit" elsewhere falls
    // outside the range here.
    if (p.max_depth < 1 || p.max_depth > MAX_SYMMETRIC_DEPTH) {
      // Zero is printed as "no limit", since "got 0" would hide what the setting means.
      const std::string got = p.max_depth == 0 ? std::string("no limit") : text::cat(p.max_depth);
      return refuse("max_depth", text::cat("symmetric growth needs a max_depth in 1..=", MAX_SYMMETRIC_DEPTH,
                                           ", got ", got));
    }
    if (p.max_leaves != 0)
      return refuse("max_leaves", "symmetric growth sizes trees by max_depth; leave max_leaves unset");
  }
  return {};
}

Status check_multi_output_and_quantized(const TrainingParams& p) {
  if (p.multi_strategy == MultiStrategy::MultiOutputTree) {
    if (p.grow_policy == GrowPolicy::Symmetric)
      return refuse("grow_policy", "`symmetric` growth is not supported with `multi_strategy=multi_output_tree`");
    if (p.reuse_penalty_on())
      return refuse("toad_penalty_feature", "reuse penalties are not supported with `multi_strategy=multi_output_tree`");
  }
  // The setting holds a value only when quantized training is on, which is why it can be tested
  // for presence and then dereferenced for its renewal flag.
  if (p.use_quantized_grad) {
    if (p.tree_method == TreeMethod::Exact || is_gblinear(p))
      return refuse("use_quantized_grad", "quantized training needs a tree booster with `tree_method` hist, approx or auto");
    // Stands apart from the multi-output block above so that the refusal names use_quantized_grad.
    if (p.multi_strategy == MultiStrategy::MultiOutputTree)
      return refuse("use_quantized_grad", "quantized training grows one-output trees only");
    if (p.grow_policy == GrowPolicy::Symmetric)
      return refuse("use_quantized_grad", "quantized training is not supported with `grow_policy=symmetric`");
    if (p.use_quantized_grad->quant_train_renew_leaf && p.path_smooth > 0.0)
      return refuse("quant_train_renew_leaf", "leaf renewal is not supported with `path_smooth`");
  }
  return {};
}

// The objective is tested before the clash with balanced bagging. With both kinds of bagging on
// and a binary objective, the caller therefore hears about the objective first.
Status check_query_bagging(const TrainingParams& p) {
  if (!p.bagging_by_query) return {};
  if (is_gblinear(p)) return refuse("bagging_by_query", "query bagging needs a tree booster: `gblinear` samples no rows");
  if (!is_rank_objective(p.objective.id()))
    return refuse("bagging_by_query", text::cat("query bagging needs a `rank:*` objective, not `", p.objective.name(), "`"));
  if (p.balanced_bagging)
    return refuse("bagging_by_query", "query bagging is not supported together with class-balanced bagging");
  // Query bagging uses the fraction for whole queries, so a row fraction left below 1 would have
  // two meanings.
  if (p.subsample != 1.0)
    return refuse("subsample", "query bagging replaces `subsample` with its query fraction; leave it at 1");
  if (p.sampling_method == SamplingMethod::GradientBased)
    return refuse("sampling_method", "query bagging keeps whole queries; `gradient_based` is not supported with it");
  return {};
}

// Runs after check_query_bagging, which has already refused the two together, so the clash is not
// tested again here.
Status check_balanced_bagging(const TrainingParams& p) {
  if (!p.balanced_bagging) return {};
  if (is_gblinear(p))
    return refuse("pos_bagging_fraction", "balanced bagging needs a tree booster: `gblinear` samples no rows");
  // Sampling each class at its own rate needs two label classes, which is why the objective must
  // be one of the binary ones.
  if (!is_binary_objective(p.objective.id())) {
    return refuse("pos_bagging_fraction",
                  text::cat("balanced bagging needs a `binary:*` objective, not `", p.objective.name(), "`"));
  }
  if (p.subsample != 1.0) {
    return refuse("subsample",
                  "balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` then); leave it at 1");
  }
  if (p.sampling_method == SamplingMethod::GradientBased) {
    return refuse("sampling_method",
                  "balanced bagging samples uniformly within each class; `gradient_based` is not supported with it");
  }
  return {};
}

Status check_split_extras(const TrainingParams& p) {
  // The sign is checked before the value is used, so from here on "greater than zero" and "not
  // zero" mean the same for path_smooth. The later groups rely on this.
  TARNVELDE_VALIDATE_TRY(check_non_negative("path_smooth", p.path_smooth));
  const bool extra = p.extra_trees.has_value();
  const bool smooth = p.path_smooth > 0.0;
  const bool linear = p.linear_tree.has_value();
  std::string_view f;
  // Picks the option that the refusals below will name: the first in effect, in this order. With
  // extra_trees and linear_tree both on, extra_trees is named. With none in effect the function
  // ends here, so the limits on tree method and output strategy do not touch plain training.
  if (extra)
    f = "extra_trees";
  else if (smooth)
    f = "path_smooth";
  else if (linear)
    f = "linear_tree";
  else
    return {};
  if (is_gblinear(p)) return refuse(f, "requires a tree booster (`gbtree` or `dart`)");
  if (p.tree_method == TreeMethod::Exact)
    return refuse(f, "requires the histogram tree builder (`tree_method` `hist`, `approx` or `auto`)");
  if (p.multi_strategy == MultiStrategy::MultiOutputTree)
    return refuse(f, "is not supported with `multi_strategy=multi_output_tree`");
  // Linear leaves alone grow fine level by level; F is then extra_trees or
  // path_smooth, the first of them in effect.
  if ((extra || smooth) && p.grow_policy == GrowPolicy::Symmetric)
    return refuse(f, "is not supported with `grow_policy=symmetric` (level-wise split search)");
  return {};
}

Status check_langevin_and_shrinkage(const TrainingParams& p) {
  // 1. Posterior sampling derives the temperature and the shrinkage;
  //    otherwise the noise scale must be a usable f32.
  if (p.posterior_sampling) {
    // Only a temperature the caller set is refused. Langevin settings without one may stand beside
    // posterior_sampling.
    if (p.langevin && p.langevin->diffusion_temperature) {
      return refuse("diffusion_temperature",
                    "is derived by `posterior_sampling` (the training row count); leave it unset");
    }
    if (p.model_shrink) {
      return refuse("model_shrink_rate",
                    "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset");
    }
  } else if (p.langevin) {
    // The default is filled in before the test, because an extreme eta can make the scale unusable
    // even when no temperature was given.
    const double t = p.langevin->diffusion_temperature.value_or(DEFAULT_DIFFUSION_TEMPERATURE);
    const double s = langevin_noise_scale(p.eta, t);
    // Written as a negated range so that NaN fails as well. A temperature of 0 gives infinity and
    // -1 gives NaN; both are refused without a sign test of their own. eta is already known to be
    // finite and positive.
    if (!(s > F32_ZERO_BOUND && s < F32_INF_BOUND)) {
      return refuse("diffusion_temperature",
                    text::cat("gives a Langevin noise scale sqrt(2 / (eta * diffusion_temperature)) that is not a "
                              "finite, positive f32: ",
                              text::format_f64_scientific(s), " for eta ", text::format_f64_scientific(p.eta),
                              " and temperature ", text::format_f64_scientific(t)));
    }
  }
  // 2. The constant shrink coefficient stays positive.
  if (p.model_shrink && p.model_shrink->mode == ShrinkMode::Constant) {
    // Rate 0.5 with eta 0.1 leaves a coefficient of 0.95 and passes; rate 2 with eta 0.5 leaves
    // exactly 0 and is refused. The negation also refuses a NaN rate. Other shrink modes skip this
    // test.
    if (!(p.model_shrink->rate * p.eta < 1.0)) {
      return refuse("model_shrink_rate",
                    text::cat("the constant shrink coefficient 1 - model_shrink_rate * eta must stay positive, got rate ",
                              text::format_f64(p.model_shrink->rate), " with eta ", text::format_f64(p.eta)));
    }
  }
  // 3. Both need gbtree growing trees.
  const bool langevin = p.langevin_on();
  if (p.model_shrink || langevin) {
    // When both features are on, the refusal names langevin.
    const std::string_view n = langevin ? "langevin" : "model_shrink_rate";
    if (p.booster.kind() == BoosterKind::Gbtree) {
      if (p.process_type.is_update())
        return refuse(n, "is not supported with `process_type = update` (refresh grows no trees)");
    } else {
      return refuse(n, "requires `booster = gbtree`");
    }
  }
  // 4. Langevin boosting and the options it cannot coexist with.
  if (langevin) {
    // The limits from here on concern Langevin boosting alone; model shrinkage by itself may be
    // combined with these options.
    if (p.num_parallel_tree != 1) return refuse("langevin", "requires `num_parallel_tree = 1`");
    if (p.has_monotone_constraint()) return refuse("langevin", "is not supported with monotone constraints");
    if (p.linear_tree || p.path_smooth != 0.0)
      return refuse("langevin", "is not supported with `linear_tree` or `path_smooth`");
    if (p.quantized_leaf_renewal()) {
      return refuse("langevin",
                    "is not supported with `quant_train_renew_leaf` (the Langevin leaf re-estimation would replace "
                    "the renewed leaves)");
    }
    // Gradient-based sampling is refused only when it drops rows. At a subsample of 1 the
    // combination passes.
    if (p.sampling_method == SamplingMethod::GradientBased && p.subsample < 1.0) {
      return refuse("langevin",
                    "is not supported with `sampling_method = gradient_based` (the noise would distort its row "
                    "probabilities)");
    }
  }
  return {};
}

// Conditions under which a leaf value stays a linear function of the labels, shared by the
// boulevard booster and the EBM with ebm_boulevard. Each option must be at its neutral value, and
// a new option that alters leaf values needs a line here.
Status check_boulevard_leaves(const TrainingParams& p) {
  if (p.alpha != 0.0) return refuse("alpha", text::cat("L1 regularization ", BOULEVARD_LEAF_REASON, "; must be 0"));
  // Tests whether a bound exists, not how large it is: even a bound too wide to clip anything is
  // refused.
  if (p.max_delta_step.bound_value())
    return refuse("max_delta_step", text::cat("clipping leaves ", BOULEVARD_LEAF_REASON, "; leave it unbounded"));
  if (p.has_monotone_constraint())
    return refuse("monotone_constraints", text::cat("clipping leaves to monotone bounds ", BOULEVARD_LEAF_REASON));
  if (p.use_quantized_grad) return refuse("use_quantized_grad", text::cat("quantized gradients ", BOULEVARD_LEAF_REASON));
  if (p.linear_tree)
    return refuse("linear_tree", "linear leaves are not constant smoothers; Boulevard needs constant leaves");
  if (p.path_smooth != 0.0) return refuse("path_smooth", "smoothed leaves mix in their ancestors' rows; must be 0");
  if (p.sampling_method == SamplingMethod::GradientBased) {
    return refuse("sampling_method",
                  "gradient-based sampling reweights rows by their residuals; Boulevard needs uniform subsampling");
  }
  if (p.process_type.is_update())
    return refuse("process_type", "`update` refreshes existing trees; Boulevard models are grown in one run");
  return {};
}

Status check_boulevard_rules(const TrainingParams& p) {
  const BoulevardSettings* b = p.booster.boulevard_settings();
  // The settings pointer is null for other boosters, which pass without further checks.
  if (!b) return {};
  if (p.balanced_bagging) return fail(refuse_balanced_bagging());
  TARNVELDE_VALIDATE_TRY(require_squared_error_objective(p.objective, "`booster = boulevard`"));
  // The scalar rules have refused a tree count of zero, so the other branch means exactly one tree
  // per round.
  if (p.num_parallel_tree > 1) {
    if (b->boulevard_dropout != 0.0) {
      return refuse("boulevard_dropout",
                    "BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out instead of dropping trees at "
                    "random; must be 0");
    }
    // Forests need eta to be exactly 1, while a single tree per round takes any value up to 1.
    // Four trees with eta 0.5 are refused; one tree with eta 0.5 passes. The lower end, above 0,
    // was settled by the scalar rules.
    if (p.eta != 1.0) {
      return refuse("eta", text::cat("BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got ",
                                     text::format_f64(p.eta)));
    }
  } else if (p.eta > 1.0) {
    return refuse("eta", text::cat("Boulevard's learning rate must be in (0, 1], got ", text::format_f64(p.eta)));
  }
  return check_boulevard_leaves(p);
}

// Has two parts: the rules up to the ebm_boulevard test hold for every EBM, and those after it
// only when that flag is on.
Status check_ebm_rules(const TrainingParams& p) {
  const EbmSettings* e = p.booster.ebm_settings();
  if (!e) return {};
  if (p.num_parallel_tree != 1)
    return refuse("num_parallel_tree", "`booster = ebm` grows one tree per term at a time; must be 1");
  const std::pair<std::string_view, double> colsample[] = {
      {"colsample_bytree", p.colsample_bytree},
      {"colsample_bylevel", p.colsample_bylevel},
      {"colsample_bynode", p.colsample_bynode},
  };
  for (const auto& [name, v] : colsample)
    if (v != 1.0) return refuse(name, text::cat(EBM_TERM_FEATURES, "; must be 1"));
  // Terms already fix which features a tree may use, so a second set of limits on features is
  // refused even if it would agree with them.
  if (!p.interaction_constraints.empty())
    return refuse("interaction_constraints", text::cat(EBM_TERM_FEATURES, "; must be empty"));
  if (p.linear_tree) return refuse("linear_tree", "EBM shape functions need constant leaves");
  if (p.reuse_penalty_on()) return refuse("toad_penalty_feature", "reuse penalties are not supported with `booster = ebm`");
  if (p.process_type.is_update())
    return refuse("process_type", "`update` refreshes existing trees; EBM models are grown in one run");
  if (p.sampling_method == SamplingMethod::GradientBased)
    return refuse("sampling_method", "`booster = ebm` samples rows uniformly (`subsample`)");
  if (!e->ebm_boulevard) return {};
  if (p.balanced_bagging) return fail(refuse_balanced_bagging());
  TARNVELDE_VALIDATE_TRY(require_squared_error_objective(p.objective, "`ebm_boulevard`"));
  // No branch for forests is needed as in check_boulevard_rules, because num_parallel_tree is
  // already known to be 1.
  if (p.eta > 1.0)
    return refuse("eta", text::cat("Boulevard's learning rate must be in (0, 1], got ", text::format_f64(p.eta)));
  // Any explicit intercept is refused, including one equal to the label mean, since only its
  // presence is tested.
  if (p.base_score) {
    return refuse("base_score",
                  "the Boulevard EBM's centered terms leave the label mean as the intercept; leave it unset");
  }
  return check_boulevard_leaves(p);
}

// The scalar rules must stay first, because the Langevin and Boulevard groups use eta without
// checking its sign again. Moving other groups changes which refusal a caller sees when several
// apply.
Status TrainingParams::validate() const {
  const TrainingParams& p = *this;
  TARNVELDE_VALIDATE_TRY(check_scalar_rules(p));
  // The only group guarded from outside; the later ones decide for themselves whether they apply.
  // It runs before the sampling groups, so gblinear with a subsample of 0.5 gets gblinear's own
  // reason.
  if (is_gblinear(p)) TARNVELDE_VALIDATE_TRY(check_gblinear_rules(p));
  TARNVELDE_VALIDATE_TRY(check_growth_rules(p));
  TARNVELDE_VALIDATE_TRY(check_multi_output_and_quantized(p));
  TARNVELDE_VALIDATE_TRY(check_query_bagging(p));
  TARNVELDE_VALIDATE_TRY(check_balanced_bagging(p));
  TARNVELDE_VALIDATE_TRY(check_split_extras(p));
  TARNVELDE_VALIDATE_TRY(check_langevin_and_shrinkage(p));
  TARNVELDE_VALIDATE_TRY(check_boulevard_rules(p));
  TARNVELDE_VALIDATE_TRY(check_ebm_rules(p));
  return {};
}

#undef TARNVELDE_VALIDATE_TRY

}  // namespace tarnvelde::config
