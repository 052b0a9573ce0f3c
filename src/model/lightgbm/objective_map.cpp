/*
 * Turns an objective line into an objective specification plus the output and label counts that go
 * with it. The line is split into a name and options, the options are checked against the name and
 * the header's class count, and then the name picks the specification. Options that would change
 * the prediction transform are refused, since the chosen objective could not reproduce it.
 * Training settings that the line lacks, such as the quantile level, come from the parameters
 * section or a fallback.
 */
#include "model/lightgbm/objective_map.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "config/objective_params.hpp"
#include "model/lightgbm/values.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;

// The options after the name; a repeated option keeps its last value.
struct ObjectiveOptions {
  // Both are views into the objective line and stay unread until the name is known, because the
  // name decides whether the option is allowed.
  std::optional<std::string_view> sigmoid;
  std::optional<std::string_view> num_class;
};

// For objectives with one output and one label column; the class count stays 0 because these are
// not multiclass.
LightgbmObjective single_output(ObjectiveSpec spec, double max_delta_step = 0.0) {
  return LightgbmObjective{std::move(spec), max_delta_step, 0, 1, 1};
}

}  // namespace

Result<double> lightgbm_param(const LightgbmParameters& parameters, std::string_view name, double fallback) {
  const auto it = parameters.find(name);
  // An absent parameter takes the fallback, while one that is present but unreadable is an error.
  if (it == parameters.end()) return fallback;
  const auto v = parse_f64(trim_value(it->second));
  if (!v || !std::isfinite(*v)) {
    return fail(lightgbm_error(text::cat("invalid parameter `", name, "` value `", quote_cut(it->second), "`")));
  }
  return *v;
}

Result<LightgbmObjective> lightgbm_objective(std::optional<std::string_view> objective, std::uint64_t num_class,
                                             const LightgbmParameters& parameters) {
  if (!objective) {
    return fail(lightgbm_error(
        "the model has no objective (trained with a custom objective); tarnvelde cannot tell its prediction "
        "transform"));
  }
  const std::string_view line = *objective;
  const std::string_view shown = quote_cut(line);

  // 1. Name and options.
  std::string_view name;
  // The first piece is the name, so `binary sigmoid:1` gives the name `binary` and one option.
  bool first = true;
  ObjectiveOptions options;
  std::optional<Error> option_error;
  for_each_piece(line, [](char c) { return c == ' '; }, [&](std::string_view piece) {
    if (first) {
      name = piece;
      first = false;
      return true;
    }
    if (piece == "sqrt") {
      option_error = lightgbm_error(text::cat("objective `", shown, "` uses `reg_sqrt`, whose transform "
                                              "`sign(x) * x^2` no tarnvelde objective applies"));
      return false;
    }
    const std::size_t colon = piece.find(':');
    // Without a colon the key is the whole piece; the tests below also require the colon, so a
    // bare `sigmoid` is refused as unknown.
    const std::string_view key = piece.substr(0, colon);
    if (colon != std::string_view::npos && key == "sigmoid") {
      options.sigmoid = piece.substr(colon + 1);
    } else if (colon != std::string_view::npos && key == "num_class") {
      options.num_class = piece.substr(colon + 1);
    } else {
      option_error =
          lightgbm_error(text::cat("objective `", shown, "` has an unknown option `", quote_cut(piece), "`"));
      return false;
    }
    return true;
  });
  // The callback can't return an error itself, so it leaves one here; this must be checked before
  // the options are used.
  if (option_error) return fail(std::move(*option_error));

  // 2. Class count.
  const bool multiclass = name == "multiclass";
  const bool one_vs_all = name == "multiclassova";
  if (multiclass || one_vs_all) {
    const auto k = options.num_class
                       ? parse_unsigned(*options.num_class, std::numeric_limits<std::uint64_t>::max())
                       : std::nullopt;
    // The count appears both in the objective line and in the header, and the two must agree.
    // `multiclass num_class:3` with a header count of 3 passes; a header count of 4, or a count of
    // 1 in both places, does not.
    if (!k || *k != num_class || num_class <= 1) {
      return fail(lightgbm_error(text::cat("objective `", shown, "` does not match `num_class` ", num_class)));
    }
  } else if (options.num_class || num_class != 1) {
    // Other objectives have a single output, so neither a class option nor a header count other
    // than 1 fits them.
    return fail(lightgbm_error(text::cat("objective `", shown, "` with `num_class` ", num_class)));
  }

  // 3. Sigmoid.
  if (name == "binary" || one_vs_all) {
    // For these names the option is required and is not assumed to be 1 when absent.
    if (!options.sigmoid) return fail(lightgbm_error(text::cat("objective `", shown, "` has no `sigmoid`")));
    const auto sigmoid = parse_f64(*options.sigmoid);
    // The slope multiplies the score inside the logistic function, so `sigmoid:2` would give other
    // probabilities from the same trees.
    if (!sigmoid || *sigmoid != 1.0) {
      return fail(lightgbm_error(text::cat("objective `", shown, "`: `sigmoid` ", quote_cut(*options.sigmoid),
                                           " scales the logistic transform, which tarnvelde's logistic objectives "
                                           "fix at 1")));
    }
  } else if (options.sigmoid) {
    return fail(lightgbm_error(text::cat("objective `", shown, "` has an unknown option `sigmoid`")));
  }

  // 4. The objective of the same transform.
  auto param = [&](std::string_view p, double fallback) { return lightgbm_param(parameters, p, fallback); };
  // Unwraps a result of the config checks, or rewords its error to name the objective line.
  auto checked = [&](auto result) -> Result<std::remove_cvref_t<decltype(*result)>> {
    if (!result) return fail(config::stored_param_error(line, std::move(result.error())));
    return std::move(*result);
  };
  // Both predict the raw score unchanged. They differ in their training loss, which does not
  // affect the predictions of finished trees.
  if (name == "regression" || name == "fair") return single_output(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0));
  if (name == "regression_l1" || name == "mape") return single_output(ObjectiveSpec::plain(ObjectiveId::AbsoluteError));
  if (name == "huber") {
    // 0.9 is also LightGBM's own default for `alpha`, so a model without a parameters section
    // still gets a value; the same holds for the fallbacks below.
    auto alpha = param("alpha", 0.9);
    if (!alpha) return fail(std::move(alpha.error()));
    auto slope = checked(config::check_huber_slope(*alpha));
    if (!slope) return fail(std::move(slope.error()));
    return single_output(ObjectiveSpec::pseudo_huber(*slope));
  }
  if (name == "quantile") {
    auto alpha = param("alpha", 0.9);
    if (!alpha) return fail(std::move(alpha.error()));
    auto alphas = checked(config::single_alpha_list(*alpha));
    if (!alphas) return fail(std::move(alphas.error()));
    return single_output(ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, std::move(*alphas)));
  }
  if (name == "poisson") {
    auto step = param("poisson_max_delta_step", 0.7);
    if (!step) return fail(std::move(step.error()));
    // The one objective here that passes on a step limit; the others leave it at 0.
    return single_output(ObjectiveSpec::plain(ObjectiveId::CountPoisson), *step);
  }
  if (name == "gamma") return single_output(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, 1.0));
  if (name == "tweedie") {
    auto power = param("tweedie_variance_power", 1.5);
    if (!power) return fail(std::move(power.error()));
    auto checked_power = checked(config::check_tweedie_power(*power));
    if (!checked_power) return fail(std::move(checked_power.error()));
    return single_output(ObjectiveSpec::tweedie(*checked_power));
  }
  if (name == "binary") return single_output(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0));
  if (multiclass) {
    auto k = checked(config::check_num_class(num_class));
    if (!k) return fail(std::move(k.error()));
    // One softmax over k scores: k trees per round, but a single label column holding the class.
    return LightgbmObjective{ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, *k), 0.0, *k, *k, 1};
  }
  if (one_vs_all) {
    // Each class is its own logistic problem, so K classes give K outputs and K label columns,
    // while the multiclass count stays 0.
    return LightgbmObjective{ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 0.0, 0,
                             num_class, num_class};
  }
  if (name == "cross_entropy") return single_output(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegLogistic, 1.0));
  if (name == "lambdarank" || name == "rank_xendcg") return single_output(ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 32));
  if (name == "cross_entropy_lambda") {
    return fail(lightgbm_error(
        "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no tarnvelde objective applies"));
  }
  // Also reached by an empty line when `num_class` is 1, as the name is then empty.
  return fail(lightgbm_error(text::cat("unsupported objective `", quote_cut(name), "`")));
}

}  // namespace tarnvelde::model::lightgbm
