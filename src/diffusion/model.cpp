/*
 * Builds and checks the configuration of a diffusion fit, checks the fitted record, and routes
 * that record to and from its stored forms. The two checks differ in what they blame: validate
 * reports a bad parameter to whoever configured the fit, while check reports every failure as a
 * model format error. Both begin with check_process on the method, because the width of the
 * regressor's input depends on it. encode and decode only choose between the container and the
 * JSON document.
 */
#include "diffusion/model.hpp"

#include <cmath>
#include <string>

#include "diffusion/checks.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion {

namespace {

// NaN fails the first comparison, so the finite test is left to exclude infinity.
bool positive_finite(double v) noexcept { return v > 0.0 && std::isfinite(v); }

// n values, every centre finite, every scale finite and above zero.
bool standardization_ok(std::span<const double> centres, std::span<const double> scales, std::uint64_t n) {
  // The length comes first because values of the wrong count cannot be matched to the outputs,
  // however good each one is.
  if (centres.size() != n || scales.size() != n) return false;
  for (const double c : centres)
    if (!std::isfinite(c)) return false;
  for (const double s : scales)
    if (!positive_finite(s)) return false;
  return true;
}

config::TrainingParams preset_training() {
  config::TrainingParams t;
  t.eta = 0.1;
  t.max_depth = 0;
  t.max_leaves = 31;
  t.min_child_weight = 20.0;
  t.lambda = 0.0;
  t.max_bin = 255;
  t.grow_policy = config::GrowPolicy::Lossguide;
  t.tree_method = config::TreeMethod::Hist;
  return t;
}

}  // namespace

// Each addition is checked by itself, since a wrapped sum would look like a small, plausible
// width. With 10 features, 2 outputs and 2 tail columns the result is 14.
std::optional<std::uint64_t> regressor_feature_count(const Method& method, std::uint64_t n_features,
                                                     std::uint64_t n_outputs) noexcept {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(n_features, n_outputs, &sum) || __builtin_add_overflow(sum, tail_columns(method), &sum)) {
    return std::nullopt;
  }
  return sum;
}

Status DiffusionParams::validate() const {
  if (auto s = check_process(method); !s) return s;
  if (auto s = check_embedded_gbdt_params("training", training); !s) return s;
  if (early_stopping) {
    const double f = early_stopping->eval_fraction;
    // Written as a negated range so that NaN, which fails every comparison, is refused along with
    // 0 and 1.
    if (!(f > 0.0 && f < 1.0)) {
      return fail(Error::invalid_parameter("early_stopping.eval_fraction", text::cat("must be in (0, 1), got ", text::format_f64(f))));
    }
  }
  if (residualizer) {
    if (residualizer->folds < 2) {
      return fail(Error::invalid_parameter("residualizer.folds", text::cat("must be at least 2, got ", residualizer->folds)));
    }
    if (auto s = check_embedded_gbdt_params("residualizer.training", residualizer->training); !s) return s;
  }
  return {};
}

// All three presets share the boosting settings and the early stopping. They differ in the method,
// in the step count, and in the residualizer, which treeffuser goes without.
std::optional<DiffusionParams> DiffusionParams::preset(std::string_view name) {
  const bool is_default = name == "default";
  const bool is_treeffuser = name == "treeffuser";
  const bool is_flow = name == "flow_matching";
  if (!is_default && !is_treeffuser && !is_flow) return std::nullopt;
  DiffusionParams p;
  p.training = preset_training();
  const TimeSampling log_noise{TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2};
  const Sde ve{SdeKind::VarianceExploding, 0.01, 20.0};
  if (is_default) {
    p.method = ScoreConfig{ve, {Parameterization::Kind::Edm, 1.0}, true, log_noise};
  } else if (is_treeffuser) {
    p.method = ScoreConfig{ve, {Parameterization::Kind::Noise, 0.0}, false, {}};
  } else {
    p.method = FlowMatchingConfig{{FlowPath::Kind::VariancePreserving, 0.1, 20.0}, log_noise, FlowSolver::Heun};
  }
  p.n_repeats = 30;
  p.n_steps = is_flow ? 5 : 50;
  p.num_boost_round = 3000;
  p.early_stopping = EarlyStopping{50, 0.1};
  if (!is_treeffuser) {
    ResidualizerParams r;
    r.folds = 5;
    // Starts from the same base as the main training and then overrides the learning rate and
    // depth, so a change to preset_training reaches both.
    r.training = preset_training();
    r.training.eta = 0.05;
    r.training.max_depth = 6;
    r.num_boost_round = 100;
    p.residualizer = std::move(r);
  }
  p.seed = 0;
  return p;
}

// Tests run from the cheap fields to the submodels, and the order matters: the regressor can only
// be checked once its expected width is known not to overflow.
Status DiffusionModel::check() const {
  // The process error is rewrapped as text, because here the fault lies in the record and not in a
  // parameter the caller passed.
  if (auto s = check_process(method); !s) return fail(Error::model_format(s.error().to_string()));
  if (n_outputs < 1 || n_features < 1) {
    return fail(Error::model_format("a diffusion model needs at least one feature and one output"));
  }
  if (!standardization_ok(target_mean, target_scale, n_outputs)) {
    return fail(Error::model_format(
        text::cat("the label standardization needs ", n_outputs, " finite means and positive scales")));
  }
  const std::optional<std::uint64_t> width = regressor_feature_count(method, n_features, n_outputs);
  if (!width) return fail(Error::model_format("the feature count overflows usize"));
  if (auto s = check_generative_submodel("regressor", regressor, *width, n_outputs); !s) return s;
  if (residualizer) {
    if (residualizer->models.size() < 2) return fail(Error::model_format("the residualizer needs at least two fold models"));
    // Fold models are checked against n_features alone, as they see neither the state columns nor
    // the time.
    for (const model::BoostedModel& m : residualizer->models) {
      if (auto s = check_generative_submodel("residualizer model", m, n_features, n_outputs); !s) return s;
    }
    if (!standardization_ok(residualizer->center, residualizer->scale, n_outputs)) {
      return fail(Error::model_format(
          text::cat("the residualizer needs ", n_outputs, " finite centers and positive scales")));
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> DiffusionModel::encode(GenerativeFormat format) const {
  if (format == GenerativeFormat::Binary) return to_sections();
  const std::string text = to_json();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The format is taken as given and not detected, so a caller with unknown bytes has to sniff them
// first. The JSON branch views the bytes in place without copying them.
Result<DiffusionModel> DiffusionModel::decode(std::span<const std::uint8_t> bytes, GenerativeFormat format) {
  if (format == GenerativeFormat::Binary) return from_sections(bytes);
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnvelde::diffusion
