/*
 * Translates between an objective specification and the JSON block that XGBoost models keep for
 * it. Writing produces the name plus at most one parameter block, with the values as strings.
 * Reading starts from the defaults for the name and overwrites each parameter found, whichever
 * objective the name denotes; absent blocks and keys leave the default, while malformed ones end
 * the read with a model format error. The lookups go through objective_param_entry and the number
 * rules of fields.cpp. A separate step, xgboost_objective_kind, builds the runnable objective from
 * a specification.
 */
#include "model/xgboost/objective_block.hpp"

#include <string>
#include <utility>
#include <vector>

#include "config/enums.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/xgboost/fields.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::model::xgboost {

namespace {

using objective::ObjectiveId;

// "[0.5,0.9]": every value rounded to f32, in its shortest positional form.
std::string alpha_list_text(const std::vector<double>& values) {
  // An empty list gives "[]". The rounding agrees with parse_alpha_list, which rounds to f32 again
  // on reading: 0.9 is written as "0.9" and comes back as the double 0.8999999761581421.
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += text::format_f32(static_cast<float>(values[i]));
  }
  out.push_back(']');
  return out;
}

// The value stays a JSON string even when it is a number: "num_class" with "3" gives {"num_class":
// "3"}. The readers below therefore have to accept numeric text.
json::Value block_of(std::string_view key, std::string value) {
  json::Object block;
  block.emplace(std::string(key), json::Value(std::move(value)));
  return json::Value(std::move(block));
}

// Adds the one parameter block an objective carries, if any, to `out`.
void add_parameter_block(const objective::ObjectiveSpec& spec, double max_delta_step, json::Object& out) {
  // Where the specification lacks a value, the value_or fallback is written, so the key is present
  // in the block either way.
  switch (spec.id()) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
    case ObjectiveId::RegGamma:
      out.emplace("reg_loss_param",
                  block_of("scale_pos_weight", text::format_f64(spec.scale_pos_weight().value_or(1.0))));
      return;
    case ObjectiveId::PseudoHuberError:
      out.emplace("pseudo_huber_param", block_of("huber_slope", text::format_f64(spec.huber_slope().value_or(1.0))));
      return;
    case ObjectiveId::QuantileError:
    case ObjectiveId::ExpectileError: {
      // alphas() may be null; the list is then written as "[]" and the block is still there.
      const std::vector<double>* alphas = spec.alphas();
      std::string list = alpha_list_text(alphas ? *alphas : std::vector<double>{});
      if (spec.id() == ObjectiveId::QuantileError)
        out.emplace("quantile_loss_param", block_of("quantile_alpha", std::move(list)));
      else
        out.emplace("expectile_loss_param", block_of("expectile_alpha", std::move(list)));
      return;
    }
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob:
      out.emplace("softmax_multiclass_param", block_of("num_class", text::cat(spec.num_class().value_or(0))));
      return;
    case ObjectiveId::CountPoisson:
      // This value comes from the caller's argument; the other blocks draw on the specification or
      // on constants.
      out.emplace("poisson_regression_param", block_of("max_delta_step", text::format_f64(max_delta_step)));
      return;
    case ObjectiveId::RegTweedie:
      out.emplace("tweedie_regression_param",
                  block_of("tweedie_variance_power", text::format_f64(spec.tweedie_variance_power().value_or(1.5))));
      return;
    case ObjectiveId::RankPairwise:
    case ObjectiveId::RankNdcg:
    case ObjectiveId::RankMap: {
      json::Object block;
      // Only the pair count varies with the specification; the other entries are constants, and
      // read_xgboost_objective does not look at them.
      block.emplace("lambdarank_bias_norm", "1");
      block.emplace("lambdarank_normalization", "1");
      block.emplace("lambdarank_num_pair_per_sample", text::cat(spec.lambdarank_num_pair_per_sample().value_or(32)));
      block.emplace("lambdarank_pair_method", "topk");
      block.emplace("lambdarank_score_normalization", "1");
      block.emplace("lambdarank_unbiased", "0");
      block.emplace("ndcg_exp_gain", "1");
      out.emplace("lambdarank_param", std::move(block));
      return;
    }
    case ObjectiveId::SurvivalAft: {
      const objective::AftParams* aft = spec.aft_params();
      // A null aft_params() stands for the normal distribution with scale 1.0, and both keys are
      // still written.
      const config::AftDistribution dist = aft ? aft->aft_loss_distribution : config::AftDistribution::Normal;
      json::Object block;
      block.emplace("aft_loss_distribution", std::string(config::enum_name(dist)));
      block.emplace("aft_loss_distribution_scale", text::format_f64(aft ? aft->aft_loss_distribution_scale : 1.0));
      out.emplace("aft_loss_param", std::move(block));
      return;
    }
    default:
      return;  // the objective's name says it all
  }
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A list entry's text: one number, or an array of numbers, bracketed or in
// the tuple form "(0.5, 0.9)"; each value rounded to f32.
std::optional<std::vector<double>> parse_alpha_list(const json::Value& entry) {
  // Only text is taken: a real JSON array or number gives no list, which the caller reports as an
  // invalid value.
  if (!entry.is_string()) return std::nullopt;
  // A copy, because the tuple form is rewritten in place: "(0.5, 0.9)" becomes "[0.5, 0.9]", which
  // the JSON parser can read.
  std::string text(trim(entry.as_string()));
  if (text.size() > 1 && text.front() == '(' && text.back() == ')') {
    text.front() = '[';
    text.back() = ']';
  }
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  std::vector<double> out;
  // A bare number such as "0.5" counts as a list of one.
  if (parsed->is_number()) {
    out.push_back(static_cast<double>(static_cast<float>(parsed->number_as_f64())));
    return out;
  }
  if (!parsed->is_array()) return std::nullopt;
  out.reserve(parsed->as_array().size());
  // The elements must be JSON numbers; numeric text inside the list is refused, unlike in the
  // scalar parameters. The text "[]" yields an empty list, not a failure, and that replaces the
  // default.
  for (const json::Value& v : parsed->as_array()) {
    if (!v.is_number()) return std::nullopt;
    out.push_back(static_cast<double>(static_cast<float>(v.number_as_f64())));
  }
  return out;
}

}  // namespace

Error invalid_value_error(std::string_view key, const json::Value& value) {
  // The value is shown as compact JSON, so text keeps its quotes: invalid `huber_slope` "abc".
  return Error::model_format(text::cat("invalid `", key, "` ", json::to_compact(value)));
}

json::Value write_xgboost_objective(const objective::ObjectiveSpec& spec, double max_delta_step) {
  json::Object out;
  out.emplace("name", std::string(spec.name()));
  add_parameter_block(spec, max_delta_step, out);
  return json::Value(std::move(out));
}

// There are three outcomes to tell apart: an error when the block exists but is no object, an
// empty optional when the objective is no object or the block or key is absent, and otherwise a
// copy of the value, independent of the document's lifetime.
Result<std::optional<json::Value>> objective_param_entry(const json::Value& objective, std::string_view block,
                                                         std::string_view key) {
  if (!objective.is_object()) return std::optional<json::Value>{};
  const json::Value* b = objective.find(block);
  if (!b) return std::optional<json::Value>{};
  if (!b->is_object()) {
    return fail(Error::model_format(
        text::cat("objective parameter block `", block, "` is not an object: ", json::to_compact(*b))));
  }
  const json::Value* v = b->find(key);
  if (!v) return std::optional<json::Value>{};
  return std::optional<json::Value>(*v);
}

Result<objective::StoredObjectiveParams> read_xgboost_objective(std::string_view name,
                                                                const json::Value* objective) {
  // The defaults have to be in place first, since the steps below assign only what they find.
  objective::StoredObjectiveParams p = objective::default_objective_params(name);
  if (!objective) return p;

  // Pairs a place in the document with the member it fills, so another f64 parameter needs just a
  // row in the table. The rows are tried whatever the objective's name is.
  struct Scalar {
    std::string_view block;
    std::string_view key;
    double objective::StoredObjectiveParams::* field;
  };
  static constexpr Scalar kScalars[] = {
      {"reg_loss_param", "scale_pos_weight", &objective::StoredObjectiveParams::scale_pos_weight},
      {"poisson_regression_param", "max_delta_step", &objective::StoredObjectiveParams::max_delta_step},
      {"tweedie_regression_param", "tweedie_variance_power", &objective::StoredObjectiveParams::tweedie_variance_power},
      {"pseudo_huber_param", "huber_slope", &objective::StoredObjectiveParams::huber_slope},
      {"aft_loss_param", "aft_loss_distribution_scale", &objective::StoredObjectiveParams::aft_loss_distribution_scale},
  };
  for (const Scalar& s : kScalars) {
    auto entry = objective_param_entry(*objective, s.block, s.key);
    // `entry` has two layers: !entry is a failed lookup, !*entry an absent parameter, and **entry
    // the JSON value itself.
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) continue;
    const std::optional<double> v = value_as_number(**entry);
    if (!v) return fail(invalid_value_error(s.key, **entry));
    // Assigns through the member pointer: a tweedie_variance_power of "1.3" is read by
    // value_as_number and lands in p.tweedie_variance_power.
    p.*s.field = *v;
  }

  {
    // Kept out of the table because it is a count: value_as_count refuses fractions and negative
    // numbers, which value_as_number would let through.
    constexpr std::string_view kKey = "lambdarank_num_pair_per_sample";
    auto entry = objective_param_entry(*objective, "lambdarank_param", kKey);
    if (!entry) return fail(std::move(entry.error()));
    if (*entry) {
      const std::optional<std::uint64_t> pairs = value_as_count(**entry);
      if (!pairs) return fail(invalid_value_error(kKey, **entry));
      // XGBoost writes 4294967295 for "not set"; the default then stands.
      if (*pairs != 4294967295u) p.lambdarank_num_pair_per_sample = *pairs;
    }
  }

  struct List {
    std::string_view block;
    std::string_view key;
    std::vector<double> objective::StoredObjectiveParams::* field;
  };
  static constexpr List kLists[] = {
      {"quantile_loss_param", "quantile_alpha", &objective::StoredObjectiveParams::quantile_alpha},
      {"expectile_loss_param", "expectile_alpha", &objective::StoredObjectiveParams::expectile_alpha},
  };
  // Same steps as for the scalars, but the list found replaces the default list as a whole;
  // nothing is merged.
  for (const List& l : kLists) {
    auto entry = objective_param_entry(*objective, l.block, l.key);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) continue;
    auto list = parse_alpha_list(**entry);
    if (!list) return fail(invalid_value_error(l.key, **entry));
    p.*l.field = std::move(*list);
  }

  {
    constexpr std::string_view kKey = "aft_loss_distribution";
    auto entry = objective_param_entry(*objective, "aft_loss_param", kKey);
    if (!entry) return fail(std::move(entry.error()));
    if (*entry) {
      // The distribution is stored as a code looked up with the enum's names, so it fits neither
      // table, though its block also holds the scale read above.
      auto code = config::read_enum_code(**entry, config::enum_names<config::AftDistribution>());
      if (!code) return fail(invalid_value_error(kKey, **entry));
      p.aft_loss_distribution = *code;
    }
  }
  return p;
}

Result<std::optional<objective::ObjectivePtr>> xgboost_objective_kind(const objective::ObjectiveSpec& spec,
                                                                      std::uint64_t n_targets,
                                                                      double max_delta_step) {
  // A Stored objective is not built: the empty optional is a success that tells the caller there
  // is no objective object, as distinct from an error.
  if (spec.id() == ObjectiveId::Stored) return std::optional<objective::ObjectivePtr>{};
  objective::ObjectiveSettings settings;
  settings.n_targets = static_cast<std::size_t>(n_targets);
  settings.max_delta_step = max_delta_step;
  auto built = objective::build_objective(spec, settings);
  if (!built) {
    const std::string why = built.error().to_string();
    // The wording depends on the target count: with 0 or 1 targets the message names the
    // objective, with 3 it starts "`num_target` 3: ". The builder's own reason follows in both
    // cases.
    if (n_targets <= 1) return fail(Error::model_format(text::cat("objective `", spec.name(), "`: ", why)));
    return fail(Error::model_format(text::cat("`num_target` ", n_targets, ": ", why)));
  }
  return std::optional<objective::ObjectivePtr>(std::move(*built));
}

}  // namespace tarnvelde::model::xgboost
