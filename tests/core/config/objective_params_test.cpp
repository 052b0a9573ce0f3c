/*
 * Checks how an objective name and a flat parameter record become an objective choice that carries
 * just the values it uses. Tests build a record, run the check and compare the choice or its error
 * text; others go the opposite way, from a choice back to a record. A table with one row per
 * parameter ties the rest together: it gives the order of the "given" flags, the export values and
 * the objectives that read each parameter. Further cases cover refusing parameters that nothing
 * reads, limits judged in f32, and errors for stored models.
 */
#include <gtest/gtest.h>

#include "support/named_objective.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/objective_params.hpp"
#include "config/settings.hpp"
#include "objective/objective.hpp"
#include "objective/choice.hpp"
#include "error/internal.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::config::objective_params_test {
namespace {

using objective::DistFamily;
using objective::ObjectiveId;
using objective::ObjectiveParams;
using objective::ObjectiveSpec;
using testing::error_text;

using ::tarnvelde::testing::kNaN64;
using ::tarnvelde::testing::kInf64;

using NamedObjective = tarnvelde::testing::NamedObjective;

// The parse outcome as text: the choice's name and id, the error, or "none".
std::string parse_text(std::string_view name, const ObjectiveParams& params = {}) {
  // The result has two layers: an error means the name is known but a parameter is bad, while an
  // empty optional means the name is not a built-in objective. The outer layer must be tested
  // first.
  auto r = check_objective_params(name, params);
  if (!r) return r.error().to_string();
  if (!*r) return "none";
  return std::string((*r)->name()) + "#" + std::to_string((*r)->code());
}

// For names and records that are expected to pass. It returns a value, so the fatal ASSERT macros,
// which need a void function, can't be used here; the message tells an unknown name from a refused
// parameter.
ObjectiveSpec parse_ok(std::string_view name, const ObjectiveParams& params = {}) {
  auto r = check_objective_params(name, params);
  EXPECT_TRUE(r && r->has_value()) << name << ": " << (r ? "none" : r.error().to_string());
  return std::move(**r);
}

// An unknown name is not an error at this level, it just yields "none", which leaves room for a
// caller to treat it differently from a bad value.
TEST(ConfigObjectiveParams, NamesParseWholeAndExactly) {
  // The multiclass, quantile and expectile objectives fail with the default record, so these three
  // fields are filled in to let the name alone decide the outcome.
  ObjectiveParams p;
  p.num_class = 3;
  p.quantile_alpha = {0.5};
  p.expectile_alpha = {0.5};
  // `reg:linear` is an alias that comes back under the name and id of `reg:squarederror`. The five
  // `dist:*` names share id 21 and differ by family, so the id alone doesn't identify them.
  // Matching is case-sensitive and nothing is trimmed, so one extra space or capital gives "none".
  const std::pair<const char*, const char*> cases[] = {
      {"reg:squarederror", "reg:squarederror#0"},
      {"reg:linear", "reg:squarederror#0"},
      {"reg:squaredlogerror", "reg:squaredlogerror#1"},
      {"reg:pseudohubererror", "reg:pseudohubererror#2"},
      {"reg:absoluteerror", "reg:absoluteerror#3"},
      {"reg:quantileerror", "reg:quantileerror#4"},
      {"reg:expectileerror", "reg:expectileerror#5"},
      {"reg:logistic", "reg:logistic#6"},
      {"binary:logistic", "binary:logistic#7"},
      {"binary:logitraw", "binary:logitraw#8"},
      {"binary:hinge", "binary:hinge#9"},
      {"multi:softmax", "multi:softmax#10"},
      {"multi:softprob", "multi:softprob#11"},
      {"count:poisson", "count:poisson#12"},
      {"reg:gamma", "reg:gamma#13"},
      {"reg:tweedie", "reg:tweedie#14"},
      {"rank:pairwise", "rank:pairwise#15"},
      {"rank:ndcg", "rank:ndcg#16"},
      {"rank:map", "rank:map#17"},
      {"rank:xendcg", "rank:xendcg#18"},
      {"survival:cox", "survival:cox#19"},
      {"survival:aft", "survival:aft#20"},
      {"dist:normal", "dist:normal#21"},
      {"dist:lognormal", "dist:lognormal#21"},
      {"dist:gamma", "dist:gamma#21"},
      {"dist:poisson", "dist:poisson#21"},
      {"dist:negbinomial", "dist:negbinomial#21"},
      {"Reg:linear", "none"},
      {"reg:linear ", "none"},
      {" reg:squarederror", "none"},
      {"REG:SQUAREDERROR", "none"},
      {"dist:Gamma", "none"},
      {"dist:", "none"},
      {"", "none"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_text(name, p), want) << name;
}

TEST(ConfigObjectiveParams, ChoicesCarryOnlyWhatTheirIdReads) {
  // One record holds a value for almost every parameter, so each choice below has to pick its own
  // out of many.
  ObjectiveParams p;
  p.scale_pos_weight = 2.5;
  p.huber_slope = 0.5;
  p.num_class = 4;
  p.tweedie_variance_power = 1.2;
  p.lambdarank_num_pair_per_sample = 8;
  p.quantile_alpha = {0.1, 0.9};
  p.expectile_alpha = {0.3};
  p.aft_loss_distribution = AftDistribution::Extreme;
  p.aft_loss_distribution_scale = 2.0;
  p.dist_gradient = DistGradient::Natural;

  // The alias reads the weight just as the objective it stands for does.
  EXPECT_EQ(parse_ok("reg:linear", p).scale_pos_weight(), 2.5);
  EXPECT_EQ(parse_ok("reg:gamma", p).scale_pos_weight(), 2.5);
  EXPECT_EQ(parse_ok("reg:pseudohubererror", p).huber_slope(), 0.5);
  EXPECT_EQ(*parse_ok("reg:quantileerror", p).alphas(), (std::vector<double>{0.1, 0.9}));
  EXPECT_EQ(*parse_ok("reg:expectileerror", p).alphas(), (std::vector<double>{0.3}));
  EXPECT_EQ(parse_ok("multi:softprob", p).num_class(), 4u);
  EXPECT_EQ(parse_ok("reg:tweedie", p).tweedie_variance_power(), 1.2);
  EXPECT_EQ(parse_ok("rank:map", p).lambdarank_num_pair_per_sample(), 8u);
  EXPECT_EQ(*parse_ok("survival:aft", p).aft_params(), (objective::AftParams{2.0, AftDistribution::Extreme}));
  const auto dist = parse_ok("dist:gamma", p);
  // The split direction was left unset, and the choice keeps it as absent instead of filling in a
  // default. The next step sets it and expects it to be carried.
  EXPECT_EQ(*dist.dist_params(), (objective::DistParams{DistGradient::Natural, std::nullopt, DistFamily::Gamma}));
  p.dist_split_direction = DistSplitDirection::Cyclic;
  EXPECT_EQ(parse_ok("dist:poisson", p).dist_params()->dist_split_direction, DistSplitDirection::Cyclic);
  // Objectives without a check carry nothing, whatever the record holds.
  for (auto name : {"reg:squaredlogerror", "reg:absoluteerror", "binary:hinge", "count:poisson", "rank:xendcg",
                    "survival:cox"}) {
    const auto spec = parse_ok(name, p);
    EXPECT_TRUE(spec.get_if<objective::NoPayload>() != nullptr) << name;
    // Going back from a choice without payload gives the default record, so the values set in `p`
    // are lost on purpose.
    EXPECT_EQ(ObjectiveParams::from_spec(spec), ObjectiveParams{}) << name;
  }
}

TEST(ConfigObjectiveParams, ValueChecksAndTheirMessages) {
  // Starts from the default record and changes one field, so each case below fails or passes
  // because of that field alone.
  auto with = [](auto set) {
    ObjectiveParams p;
    set(p);
    return p;
  };
  // Error texts print numbers in plain decimal form without an exponent: 1e-46 has 45 zeros after
  // the point, and 1e39 is a one with 39 zeros.
  const std::string tiny = "0." + std::string(45, '0') + "1";
  const std::string huge = "1" + std::string(39, '0');
  struct Case {
    const char* objective;
    ObjectiveParams params;
    std::string want;
  };
  // Positive values must also survive conversion to f32. The smallest positive f32 is about
  // 1.4e-45, so 1e-46 becomes 0, and the largest is about 3.4e38, so 1e39 overflows. The Huber
  // slope is limited by its square: 1e-22 gives 1e-44, which still fits, but 1e-23 gives 1e-46,
  // which is 0; 1e19 gives 1e38, which fits, but 2e19 gives 4e38, which doesn't. NaN and infinity
  // get the plain "must be > 0" message.
  const std::vector<Case> cases = {
      {"multi:softmax", {}, "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"multi:softmax", with([](auto& p) { p.num_class = 1; }),
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"multi:softmax", with([](auto& p) { p.num_class = 2; }), "multi:softmax#10"},
      // No cap: a huge class count is accepted here.
      {"multi:softprob", with([](auto& p) { p.num_class = std::numeric_limits<std::uint64_t>::max(); }),
       "multi:softprob#11"},
      {"rank:map", with([](auto& p) { p.lambdarank_num_pair_per_sample = 0; }),
       "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1"},
      {"rank:ndcg", with([](auto& p) { p.lambdarank_num_pair_per_sample = std::numeric_limits<std::uint64_t>::max(); }),
       "rank:ndcg#16"},
      {"binary:logistic", with([](auto& p) { p.scale_pos_weight = 0; }),
       "invalid parameter `scale_pos_weight`: must be > 0, got 0"},
      {"binary:logistic", with([](auto& p) { p.scale_pos_weight = -1; }),
       "invalid parameter `scale_pos_weight`: must be > 0, got -1"},
      {"reg:logistic", with([](auto& p) { p.scale_pos_weight = kNaN64; }),
       "invalid parameter `scale_pos_weight`: must be > 0, got NaN"},
      {"reg:logistic", with([](auto& p) { p.scale_pos_weight = kInf64; }),
       "invalid parameter `scale_pos_weight`: must be > 0, got inf"},
      {"reg:squarederror", with([](auto& p) { p.scale_pos_weight = 1e-46; }),
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got " + tiny},
      {"reg:squarederror", with([](auto& p) { p.scale_pos_weight = 1e39; }),
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got " + huge},
      {"survival:aft", with([](auto& p) { p.aft_loss_distribution_scale = 0; }),
       "invalid parameter `aft_loss_distribution_scale`: must be > 0, got 0"},
      {"survival:aft", with([](auto& p) { p.aft_loss_distribution_scale = 1e39; }),
       "invalid parameter `aft_loss_distribution_scale`: must stay positive and finite in f32, got " + huge},
      {"reg:pseudohubererror", with([](auto& p) { p.huber_slope = 0; }),
       "invalid parameter `huber_slope`: must be > 0, got 0"},
      {"reg:pseudohubererror", with([](auto& p) { p.huber_slope = 1e-22; }), "reg:pseudohubererror#2"},
      {"reg:pseudohubererror", with([](auto& p) { p.huber_slope = 1e-23; }),
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got 0." +
           std::string(22, '0') + "1"},
      {"reg:pseudohubererror", with([](auto& p) { p.huber_slope = 1e19; }), "reg:pseudohubererror#2"},
      {"reg:pseudohubererror", with([](auto& p) { p.huber_slope = 2e19; }),
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got 20000000000000000000"},
  };
  // Failures are labelled by index because the same objective occurs in many cases.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(parse_text(cases[i].objective, cases[i].params), cases[i].want) << i;
}

// The power is rounded to f32 before the range test, so the outcome near the limits depends on
// rounding, not on the double itself.
TEST(ConfigObjectiveParams, TweediePowerIsJudgedAsF32) {
  // Just below 1, f32 values are about 6e-8 apart. 0.9999999701976776 lies halfway between the
  // last one and 1, and the tie goes to the even neighbour, 1, so it passes; the next lower double
  // rounds down and fails. Just below 2 the spacing doubles. There the halfway point
  // 1.9999999403953552 rounds up to 2 and fails, while the next lower double stays under 2 and
  // passes.
  const std::pair<double, bool> cases[] = {
      {1.5, true},          {1.0, true},  {1.9999999, true},           {0.99999998, true},
      {1.99999995, false},  {0.99999, false}, {2.0, false},          {kNaN64, false},
      {kInf64, false},        {-kInf64, false},
      {0.9999999701976776, true},  {std::nextafter(0.9999999701976776, 0.0), false},
      {1.9999999403953552, false}, {std::nextafter(1.9999999403953552, 0.0), true},
  };
  for (const auto& [v, ok] : cases) {
    auto r = check_tweedie_power(v);
    EXPECT_EQ(r.has_value(), ok) << v;
  }
  EXPECT_EQ(error_text(check_tweedie_power(kNaN64)),
            "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got NaN");
  // The message shows the double as given, not its f32 rounding, so users recognise their own
  // input.
  EXPECT_EQ(error_text(check_tweedie_power(0.99999)),
            "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 0.99999");
}

TEST(ConfigObjectiveParams, AlphaLists) {
  using V = std::vector<double>;
  const std::string required = "invalid parameter `quantile_alpha`: is required and must list at least one value";
  const std::string range = "invalid parameter `quantile_alpha`: every value must be in the range [0, 1]";
  const std::string sorted = "invalid parameter `quantile_alpha`: values must be sorted in ascending order";
  // The range of the whole list is checked before its order: {0.2, 1.5, 0.1} and {0.9, 0.1, 2.0}
  // break both rules and report the range. Duplicates are allowed. Range is judged after rounding
  // to f32 too, so 1.0000000001 counts as 1 and -1e-50 as zero.
  const std::pair<V, std::string> cases[] = {
      {{0.1, 0.1}, "<ok>"},
      {{0.5, 0.2}, sorted},
      {{0.2, 1.5, 0.1}, range},
      {{}, required},
      {{1.0000000001}, "<ok>"},
      {{-1e-50}, "<ok>"},
      {{0.0, 1.0}, "<ok>"},
      {{kNaN64}, range},
      {{-0.1}, range},
      // Equal after rounding to f32 counts as sorted.
      {{0.30000000000000004, 0.3}, "<ok>"},
      {{0.9, 0.1, 2.0}, range},
  };
  for (const auto& [values, want] : cases) {
    auto r = check_quantile_alphas(values);
    // The helper gives "<ok>" for a success, which lets good and bad lists share one table.
    EXPECT_EQ(error_text(r), want);
    if (r) {
      EXPECT_EQ(*r, values);  // the accepted list keeps its f64 values
    }
  }
  EXPECT_EQ(error_text(check_expectile_alphas(V{})),
            "invalid parameter `expectile_alpha`: is required and must list at least one value");
  // The default record has an empty list, so the objective check passes on the list check's own
  // message.
  EXPECT_EQ(parse_text("reg:quantileerror"), required);
  // A single number becomes a list of one and goes through the same range rule, with the error
  // still naming `quantile_alpha`.
  EXPECT_EQ(*single_alpha_list(0.25), V{0.25});
  EXPECT_EQ(error_text(single_alpha_list(2.0)), range);
}

TEST(ConfigObjectiveParams, ParameterThatNothingReadsIsRefused) {
  using Strings = std::vector<std::string>;
  // Turns names into flags at the matching table positions. The order in which the names are
  // written is lost, and a name that is not in the table sets no flag, so a typo here would
  // silently test nothing.
  auto given = [](std::initializer_list<const char*> names) {
    ObjectiveParamsGiven g{};
    for (const char* n : names)
      for (std::size_t i = 0; i < OBJECTIVE_PARAM_TABLE.size(); ++i)
        if (OBJECTIVE_PARAM_TABLE[i].name == n) g[i] = true;
    return g;
  };
  ObjectiveParams p;
  // Needed only so that `multi:softprob` can be built; whether a parameter counts as given depends
  // on the flags, not on this record.
  p.num_class = 3;
  struct Case {
    const char* objective;
    ObjectiveParamsGiven given;
    Strings metrics;
    std::string want;
  };
  // A parameter is accepted if the objective or one of the listed metrics reads it, so
  // `huber_slope` passes with `mphe` and fails with `rmse`. Metric entries are compared as whole
  // text: `quantile@1` doesn't count as the `quantile` metric. An alias given by the user appears
  // in messages under the name of the choice.
  const std::vector<Case> cases = {
      {"rank:xendcg", given({"lambdarank_num_pair_per_sample"}), {},
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` objectives; nothing reads it "
       "with objective `rank:xendcg`"},
      {"rank:pairwise", given({"lambdarank_num_pair_per_sample"}), {}, "<ok>"},
      {"reg:squarederror", given({"num_class"}), {},
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it with "
       "objective `reg:squarederror`"},
      {"multi:softprob", given({"num_class"}), {}, "<ok>"},
      {"count:poisson", given({"scale_pos_weight"}), {},
       "invalid parameter `scale_pos_weight`: applies only to `reg:squarederror`, `reg:gamma`, `reg:logistic`, "
       "`binary:logistic`, and `binary:logitraw`; nothing reads it with objective `count:poisson`"},
      {"reg:squarederror", given({"quantile_alpha"}), {"rmse", "quantile"}, "<ok>"},
      {"reg:squarederror", given({"quantile_alpha"}), {"quantile@1"},
       "invalid parameter `quantile_alpha`: applies only to `reg:quantileerror` and the `quantile` metric; nothing "
       "reads it with objective `reg:squarederror`"},
      {"reg:squarederror", given({"huber_slope"}), {"mphe"}, "<ok>"},
      {"reg:squarederror", given({"huber_slope"}), {"rmse"},
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing reads "
       "it with objective `reg:squarederror`"},
      {"reg:linear", given({"aft_loss_distribution", "aft_loss_distribution_scale"}), {"aft-nloglik"}, "<ok>"},
      {"dist:normal", given({"dist_gradient", "dist_split_direction"}), {}, "<ok>"},
      {"reg:gamma", given({"dist_split_direction"}), {},
       "invalid parameter `dist_split_direction`: applies only to the `dist:*` objectives; nothing reads it with "
       "objective `reg:gamma`"},
      // Rows are walked in table order.
      {"reg:tweedie", given({"expectile_alpha", "num_class"}), {},
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it with "
       "objective `reg:tweedie`"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto spec = parse_ok(cases[i].objective, p);
    auto s = check_unread_objective_params(spec, cases[i].given, cases[i].metrics);
    // The function returns only success or an error, so success is spelled out to match the table.
    EXPECT_EQ(s ? std::string("<ok>") : s.error().to_string(), cases[i].want) << i;
  }
  // A custom objective reads none of them and is named by its own name.
  const auto custom = ObjectiveSpec::custom(std::make_shared<NamedObjective>("my:loss"));
  auto s = check_unread_objective_params(custom, given({"tweedie_variance_power"}), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "invalid parameter `tweedie_variance_power`: applies only to `reg:tweedie`; nothing reads it with objective "
            "`my:loss`");

  // Given-ness comes from the settings record, whatever the value.
  ParamSettings settings;
  settings.scale_pos_weight = 1.0;
  settings.dist_split_direction = DistSplitDirection::Random;
  const auto g = objective_params_given(settings);
  // Flags are compared as a whole, which also proves that the fields left unset in the settings
  // are not marked as given.
  EXPECT_EQ(g, given({"scale_pos_weight", "dist_split_direction"}));
}

TEST(ConfigObjectiveParams, TableRowsAndExportValues) {
  ObjectiveParams p;
  // Non-finite numbers are planted here because JSON can't represent them; the export must turn
  // them into null, both as a single value and inside a list.
  p.quantile_alpha = {0.5, kInf64};
  p.scale_pos_weight = kNaN64;
  std::vector<std::string> got;
  // Each row knows how to read its value out of a record. Fields not set above show the defaults,
  // such as 1.5 for the tweedie power and 32 pairs per sample.
  for (const auto& row : OBJECTIVE_PARAM_TABLE) {
    got.push_back(std::string(row.name));
    const json::Value v = row.value_of(p);
    if (row.name == "num_class") {
      EXPECT_EQ(v, json::Value(std::uint64_t{0}));
    }
    if (row.name == "scale_pos_weight") {
      EXPECT_TRUE(v.is_null());
    }
    if (row.name == "tweedie_variance_power") {
      EXPECT_EQ(v, json::Value(1.5));
    }
    if (row.name == "lambdarank_num_pair_per_sample") {
      EXPECT_EQ(v, json::Value(std::uint64_t{32}));
    }
    if (row.name == "quantile_alpha") {
      EXPECT_EQ(v, json::Value(json::Array{json::Value(0.5), json::Value()}));
    }
    if (row.name == "expectile_alpha") {
      EXPECT_EQ(v, json::Value(json::Array{}));
    }
    if (row.name == "aft_loss_distribution") {
      EXPECT_EQ(v, json::Value("normal"));
    }
    if (row.name == "dist_gradient") {
      EXPECT_EQ(v, json::Value("fisher"));
    }
    // An unset optional is exported as null, so the key keeps its place instead of vanishing.
    if (row.name == "dist_split_direction") {
      EXPECT_TRUE(v.is_null());
    }
  }
  // Pins the order of the rows. Positions matter, because the flags, the choice of which unread
  // parameter is reported first and the fixed indices below all depend on them.
  EXPECT_EQ(got, (std::vector<std::string>{"num_class", "scale_pos_weight", "tweedie_variance_power", "huber_slope",
                                           "lambdarank_num_pair_per_sample", "quantile_alpha", "expectile_alpha",
                                           "aft_loss_distribution", "aft_loss_distribution_scale", "dist_gradient",
                                           "dist_split_direction"}));
  // Row 4 is `lambdarank_num_pair_per_sample`: `rank:map` reads it, but `rank:xendcg` doesn't, in
  // spite of its `rank:` prefix.
  EXPECT_FALSE(OBJECTIVE_PARAM_TABLE[4].is_read_by(ObjectiveId::RankXendcg));
  EXPECT_TRUE(OBJECTIVE_PARAM_TABLE[4].is_read_by(ObjectiveId::RankMap));
  // Row 1 is `scale_pos_weight`. Custom and stored objectives are not built from this record, so
  // they don't count as readers.
  EXPECT_FALSE(OBJECTIVE_PARAM_TABLE[1].is_read_by(ObjectiveId::Custom));
  EXPECT_FALSE(OBJECTIVE_PARAM_TABLE[1].is_read_by(ObjectiveId::Stored));
}

TEST(ConfigObjectiveParams, ServicesForValidation) {
  // This asks only whether the name exists. It must not depend on the parameters, or a known
  // objective with a missing value would be taken for an unknown one.
  EXPECT_TRUE(is_known_objective("multi:softmax"));      // its default num_class fails, still known
  EXPECT_TRUE(is_known_objective("reg:quantileerror"));  // no alphas, still known
  EXPECT_TRUE(is_known_objective("dist:poisson"));
  EXPECT_TRUE(is_known_objective("reg:linear"));
  EXPECT_FALSE(is_known_objective("reg:Linear"));
  EXPECT_FALSE(is_known_objective("my:loss"));

  // The caller's context is placed in the message as it is, backticks included, so it has to read
  // well before the word "supports".
  const char* ctx = "`booster = boulevard`";
  EXPECT_TRUE(require_squared_error_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), ctx));
  // The weight is compared without tolerance: 1.0000001 is already refused. The message adds the
  // weight only when the objective itself is right, since otherwise, as in the next case, the name
  // alone explains the refusal.
  EXPECT_EQ(require_squared_error_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0000001),
                                            ctx)
                .error()
                .to_string(),
            "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
            "only, got `reg:squarederror` at `scale_pos_weight = 1.0000001`");
  EXPECT_EQ(require_squared_error_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegLogistic, 1.0),
                                            "`ebm_boulevard`")
                .error()
                .to_string(),
            "invalid parameter `objective`: `ebm_boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` only, "
            "got `reg:logistic`");
}

TEST(ConfigObjectiveParams, StoredParamErrorCutsAtACharacterBoundary) {
  // The inner error's full text is embedded in the outer one, but the kind changes to a model
  // format error, because the bad value came from a model and not from a user's setting.
  const Error inner = Error::invalid_parameter("num_class", "multiclass objectives require num_class >= 2");
  // Names from a model can be of any length, so the message keeps at most 64 bytes: of these 70
  // letters, 64 remain.
  const std::string seventy(70, 'a');
  EXPECT_EQ(stored_param_error(seventy, inner).to_string(),
            "model format error: LightGBM model: objective `" + std::string(64, 'a') +
                "`: invalid parameter `num_class`: multiclass objectives require num_class >= 2");
  EXPECT_EQ(stored_param_error(seventy, inner).kind(), Error::Kind::ModelFormat);
  // "é" is two bytes: at bytes 63..64 it would be split, so the cut moves back to 63.
  const std::string split = std::string(63, 'b') + "\xc3\xa9" + "cc";
  EXPECT_EQ(cut_at_char_boundary(split, 64), std::string(63, 'b'));
  // A three-byte character ending exactly at byte 64 is kept whole.
  const std::string whole = std::string(61, 'd') + "\xe2\x82\xac" + "x";
  // 61 single bytes plus 3 make exactly 64, so the cut falls after the character and only the
  // final `x` is dropped.
  EXPECT_EQ(cut_at_char_boundary(whole, 64), std::string(61, 'd') + "\xe2\x82\xac");
  // Text that is empty or shorter than the limit comes back unchanged.
  EXPECT_EQ(cut_at_char_boundary("", 64), "");
  EXPECT_EQ(cut_at_char_boundary("short", 64), "short");
  EXPECT_EQ(stored_param_error("", inner).to_string(),
            "model format error: LightGBM model: objective ``: invalid parameter `num_class`: multiclass objectives "
            "require num_class >= 2");
}

TEST(ConfigObjectiveParams, ChoiceNamesAndParamsRecord) {
  const auto custom = ObjectiveSpec::custom(std::make_shared<NamedObjective>("my:loss"));
  EXPECT_EQ(custom.name(), "my:loss");
  // A custom choice holds no built-in parameters, so the record made from it is the default one.
  EXPECT_EQ(ObjectiveParams::from_spec(custom), ObjectiveParams{});
  // A stored choice keeps whatever text it was given as its name, with no check against the known
  // objectives.
  EXPECT_EQ(ObjectiveSpec::stored("anything at all").name(), "anything at all");
  EXPECT_EQ(ObjectiveSpec::distributional(DistFamily::Negbinomial, DistGradient::Fisher, std::nullopt).name(),
            "dist:negbinomial");

  // The id decides which of the two alpha lists is filled; the other has to stay empty, or the
  // values would seem to belong to both objectives.
  auto params = ObjectiveParams::from_spec(ObjectiveSpec::with_alphas(ObjectiveId::ExpectileError, {0.2, 0.4}));
  EXPECT_EQ(params.expectile_alpha, (std::vector<double>{0.2, 0.4}));
  EXPECT_TRUE(params.quantile_alpha.empty());
  params = ObjectiveParams::from_spec(ObjectiveSpec::aft(3.0, AftDistribution::Logistic));
  EXPECT_EQ(params.aft_loss_distribution_scale, 3.0);
  EXPECT_EQ(params.aft_loss_distribution, AftDistribution::Logistic);
  // Values other than the ones used in the earlier tests show that the gradient and split
  // direction are copied from the choice and not reset to defaults.
  params = ObjectiveParams::from_spec(
      ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Hessian, DistSplitDirection::All));
  EXPECT_EQ(params.dist_gradient, DistGradient::Hessian);
  EXPECT_EQ(params.dist_split_direction, DistSplitDirection::All);
  EXPECT_EQ(ObjectiveParams::from_spec(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 7)).num_class, 7u);

  EXPECT_EQ(DistFamily::parse("dist:lognormal"), DistFamily::Lognormal);
  // Family names follow the same exact matching as objective names, so a trailing space gives no
  // family.
  EXPECT_EQ(DistFamily::parse("dist:lognormal "), std::nullopt);
  // Code 4 is the last valid family; a code past the end gives nothing instead of an invalid
  // family.
  EXPECT_EQ(DistFamily::from_code(4), DistFamily::Negbinomial);
  EXPECT_EQ(DistFamily::from_code(5), std::nullopt);

  // A payload that does not belong to the id is an internal error.
  EXPECT_THROW(ObjectiveSpec(ObjectiveId::RegTweedie, objective::NumClass{3}), error::InternalError);
  // A null objective is refused when the choice is made, so the failure appears here and not
  // later, when the name is asked for.
  EXPECT_THROW(ObjectiveSpec::custom(nullptr), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::config::objective_params_test
