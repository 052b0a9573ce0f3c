/*
 * Checks the step that reads a map of JSON values into ParamSettings, before defaults, ranges or
 * combinations come into play. Most tests go through read_one, which reads a single named value;
 * the rest pass whole maps to from_map or deserialize. They pin which JSON types each field takes,
 * how a refused value is described, and that a given null or zero stays distinct from an absent
 * field. Fields are also addressed by their index in SETTINGS_FIELD_NAMES, so the order of that
 * table matters here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "json/value.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::config {
namespace {

using json::Array;
using json::Value;
using testing::error_text;

// Uses the name both as the map key and as the label for errors, which is why the texts below name
// the parameter itself. A whole map is labelled `params` instead.
Result<ParamSettings> read_one(std::string_view name, Value v) {
  json::Object map;
  map.emplace(std::string(name), std::move(v));
  return ParamSettings::from_map(name, std::move(map));
}

// Builds a JSON array from its items. Nested calls give the lists of lists that
// `interaction_constraints` needs.
Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

// The names must stay in field order, because the unknown-field error lists them that way and is
// compared as a whole. Each piece ends in a comma and a space, since adjacent literals are joined
// without a separator.
const char* const kAllNames =
    "`booster`, `nthread`, `seed`, `device`, `objective`, `num_class`, `base_score`, "
    "`eval_metric`, `tweedie_variance_power`, `huber_slope`, `lambdarank_num_pair_per_sample`, "
    "`quantile_alpha`, `expectile_alpha`, `aft_loss_distribution`, "
    "`aft_loss_distribution_scale`, `dist_gradient`, `dist_split_direction`, `eta`, `gamma`, "
    "`max_depth`, `max_leaves`, `min_child_weight`, `max_delta_step`, `subsample`, "
    "`colsample_bytree`, `colsample_bylevel`, `colsample_bynode`, `lambda`, `alpha`, "
    "`scale_pos_weight`, `tree_method`, `grow_policy`, `max_bin`, `monotone_constraints`, "
    "`interaction_constraints`, `num_parallel_tree`, `sampling_method`, "
    "`pos_bagging_fraction`, `neg_bagging_fraction`, `bagging_by_query`, `multi_strategy`, "
    "`process_type`, `refresh_leaf`, `extra_trees`, `extra_seed`, `path_smooth`, "
    "`linear_tree`, `linear_lambda`, `use_quantized_grad`, `num_grad_quant_bins`, "
    "`stochastic_rounding`, `quant_train_renew_leaf`, `rate_drop`, `skip_drop`, `one_drop`, "
    "`toad_penalty_feature`, `toad_penalty_threshold`, `langevin`, `diffusion_temperature`, "
    "`model_shrink_rate`, `model_shrink_mode`, `posterior_sampling`, `boulevard_dropout`, "
    "`boulevard_truncation`, `ebm_interactions`, `ebm_outer_bags`, `ebm_bag_fraction`, "
    "`ebm_boulevard`, `ebm_early_stopping_rounds`, `ebm_early_stopping_tolerance`";

// No field is required at this stage, so an empty map is valid and equals a default-constructed
// ParamSettings.
TEST(ConfigSettings, EmptyMapLeavesEveryFieldAbsent) {
  auto r = ParamSettings::from_map("params", {});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, ParamSettings{});
  for (std::size_t i = 0; i < SETTINGS_FIELD_NAMES.size(); ++i) EXPECT_FALSE(r->is_given(i)) << i;
}

// Pins the exact wording for refused values. "Invalid type" means the JSON kind is wrong, while
// "invalid value" means the kind fits but the value does not. For `max_depth`, 6.0 is therefore an
// invalid type although it is whole, and -1 is an invalid value.
TEST(ConfigSettings, RefusedValuesNameTheParameterAndDescribeTheValue) {
  // 2^32, one more than the largest 32-bit index.
  constexpr std::uint64_t kBig = 4294967296ull;
  struct Case {
    const char* name;
    Value value;
    const char* want;
  };
  // A wrong item inside a list is reported under the name of the whole parameter, without its
  // position. Reading stops at the first bad item: a flat [0, 1] for `interaction_constraints`
  // complains about the 0.
  const std::vector<Case> cases = {
      {"eta", Value(true), "invalid parameter `eta`: invalid type: boolean `true`, expected f64"},
      {"eta", Value(), "invalid parameter `eta`: invalid type: null, expected f64"},
      {"eta", Value("0.3"), "invalid parameter `eta`: invalid type: string \"0.3\", expected f64"},
      {"max_depth", Value(6.0), "invalid parameter `max_depth`: invalid type: floating point `6.0`, expected usize"},
      {"max_depth", Value(-1), "invalid parameter `max_depth`: invalid value: integer `-1`, expected usize"},
      {"max_depth", Value(false), "invalid parameter `max_depth`: invalid type: boolean `false`, expected usize"},
      {"seed", Value(0.5), "invalid parameter `seed`: invalid type: floating point `0.5`, expected u64"},
      {"extra_seed", Value(-3), "invalid parameter `extra_seed`: invalid value: integer `-3`, expected u64"},
      {"bagging_by_query", Value(1), "invalid parameter `bagging_by_query`: invalid type: integer `1`, expected a boolean"},
      {"objective", Value(3), "invalid parameter `objective`: invalid type: integer `3`, expected a string"},
      {"eval_metric", arr({Value("rmse"), Value(1)}),
       "invalid parameter `eval_metric`: invalid type: integer `1`, expected a string"},
      {"eval_metric", Value("rmse"), "invalid parameter `eval_metric`: invalid type: string \"rmse\", expected a sequence"},
      {"quantile_alpha", Value("0.5"),
       "invalid parameter `quantile_alpha`: invalid type: string \"0.5\", expected a sequence"},
      {"quantile_alpha", arr({Value(0.5), Value()}), "invalid parameter `quantile_alpha`: invalid type: null, expected f64"},
      {"model_shrink_rate", Value(), "invalid parameter `model_shrink_rate`: invalid type: null, expected f64"},
      {"base_score", Value(true), "invalid parameter `base_score`: invalid type: boolean `true`, expected f64"},
      {"interaction_constraints", arr({arr({Value(0), Value(kBig)})}),
       "invalid parameter `interaction_constraints`: invalid value: integer `4294967296`, expected u32"},
      {"interaction_constraints", arr({arr({Value(0), Value(-1)})}),
       "invalid parameter `interaction_constraints`: invalid value: integer `-1`, expected u32"},
      {"interaction_constraints", arr({arr({Value(2.0)})}),
       "invalid parameter `interaction_constraints`: invalid type: floating point `2.0`, expected u32"},
      {"interaction_constraints", arr({arr({Value("1")})}),
       "invalid parameter `interaction_constraints`: invalid type: string \"1\", expected u32"},
      {"interaction_constraints", arr({Value(0), Value(1)}),
       "invalid parameter `interaction_constraints`: invalid type: integer `0`, expected a sequence"},
      {"interaction_constraints", Value("[[0, 1]]"),
       "invalid parameter `interaction_constraints`: invalid type: string \"[[0, 1]]\", expected a sequence"},
      {"monotone_constraints", arr({Value("increasing"), Value("up")}),
       "invalid parameter `monotone_constraints`: unknown variant `up`, expected one of `none`, `increasing`, "
       "`decreasing`"},
      {"monotone_constraints", arr({Value(1)}),
       "invalid parameter `monotone_constraints`: invalid type: integer `1`, expected string or map"},
      {"tree_method", Value(json::Object{{"hist", Value(1)}}),
       "invalid parameter `tree_method`: invalid type: integer `1`, expected unit"},
      {"tree_method", Value(json::Object{}),
       "invalid parameter `tree_method`: invalid value: map, expected map with a single key"},
      {"tree_method", Value(3), "invalid parameter `tree_method`: invalid type: integer `3`, expected string or map"},
      {"tree_method", Value("Hist"),
       "invalid parameter `tree_method`: unknown variant `Hist`, expected one of `auto`, `exact`, `approx`, `hist`"},
      {"model_shrink_mode", Value("fast"),
       "invalid parameter `model_shrink_mode`: unknown variant `fast`, expected `constant` or `decreasing`"},
      // Quoted texts escape quotes, backslashes and line breaks.
      {"objective", arr({}), "invalid parameter `objective`: invalid type: sequence, expected a string"},
      {"eta", Value("a\"b\\c\nd\te\r"),
       "invalid parameter `eta`: invalid type: string \"a\\\"b\\\\c\\nd\\te\\r\", expected f64"},
      {"eta", Value(json::Object{}), "invalid parameter `eta`: invalid type: map, expected f64"},
  };
  // read_one takes its value by copy, so the table keeps its own and can be const.
  for (const auto& c : cases) EXPECT_EQ(error_text(read_one(c.name, c.value)), c.want) << c.name;
}

// Covers input that is accepted and how it is stored, mainly at the edges: integers given for
// floating-point fields, the largest counts, null, the forms of zero, and empty lists.
TEST(ConfigSettings, AcceptedValuesKeepTheirShape) {
  auto eta = read_one("eta", Value(1));
  ASSERT_TRUE(eta) << error_text(eta);
  // An integer is accepted where a floating-point number is expected. The reverse is refused, as
  // 6.0 for `max_depth` shows above.
  EXPECT_EQ(eta->eta, 1.0);
  // Integers beyond 2^53 round to the nearest double.
  EXPECT_EQ(read_one("gamma", Value(std::uint64_t{9007199254740993ull}))->gamma, 9007199254740992.0);
  // A negative value passes here because this step checks types and not ranges.
  EXPECT_EQ(read_one("alpha", Value(-2))->alpha, -2.0);

  // 2^64 - 1 has no exact double, so these checks would fail if counts or seeds were read through
  // floating point.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(read_one("max_depth", Value(max))->max_depth, max);
  EXPECT_EQ(read_one("seed", Value(max))->seed, max);

  // Null is kept apart from absent for base_score and max_delta_step.
  auto base = read_one("base_score", Value());
  // Two layers are tested before the value is used: that the read succeeded, and that the field
  // was given.
  ASSERT_TRUE(base && base->base_score);
  EXPECT_TRUE(base->base_score->is_null());
  // Reading one nullable field must not mark the other one as given.
  EXPECT_FALSE(base->max_delta_step.has_value());
  auto step = read_one("max_delta_step", Value());
  ASSERT_TRUE(step && step->max_delta_step);
  EXPECT_TRUE(step->max_delta_step->is_null());
  EXPECT_EQ(read_one("base_score", Value(0.5))->base_score, FloatOrNull{0.5});

  // Zero is "off" but still given, in every zero form.
  for (const Value& zero : {Value(0), Value(0.0), Value(-0.0)}) {
    // from_settings needs to see that a zero was given: a `model_shrink_rate` of 0 next to
    // `langevin` turns the shrinkage off, whereas leaving it out brings the default rate.
    auto r = read_one("model_shrink_rate", zero);
    ASSERT_TRUE(r && r->model_shrink_rate);
    EXPECT_TRUE(r->model_shrink_rate->is_zero());
    auto t = read_one("boulevard_truncation", zero);
    ASSERT_TRUE(t && t->boulevard_truncation);
    EXPECT_TRUE(t->boulevard_truncation->is_zero());
  }
  EXPECT_EQ(read_one("model_shrink_rate", Value(0.05))->model_shrink_rate, FloatZeroOff{0.05});

  // Any text is an objective here; names are checked later.
  EXPECT_EQ(read_one("objective", Value("no:such"))->objective, "no:such");

  // Index sets keep order and repeats; empty sets are fine.
  auto sets = read_one("interaction_constraints",
                       arr({arr({Value(3), Value(1), Value(3)}), arr({}), arr({Value(std::uint64_t{4294967295u})})}));
  ASSERT_TRUE(sets) << error_text(sets);
  // 4294967295 is the largest value that fits, one below the kBig that is refused above.
  EXPECT_EQ(*sets->interaction_constraints,
            (std::vector<std::vector<std::uint32_t>>{{3, 1, 3}, {}, {4294967295u}}));
  // A list holding one empty set has size 1 and must not collapse into the empty list checked
  // next.
  EXPECT_EQ(read_one("interaction_constraints", arr({arr({})}))->interaction_constraints->size(), 1u);
  EXPECT_TRUE(read_one("interaction_constraints", arr({}))->interaction_constraints->empty());

  // A named choice may also be written as a map with the name as its single key and null as its
  // content. Any other content is refused, as the {"hist": 1} case above shows. The temporary
  // result lives until the end of the full statement, so reading a field straight from it is fine.
  EXPECT_EQ(read_one("tree_method", Value(json::Object{{"hist", Value()}}))->tree_method, TreeMethod::Hist);
  EXPECT_EQ(*read_one("monotone_constraints", arr({Value("decreasing"), Value("none")}))->monotone_constraints,
            (std::vector<MonotoneDirection>{MonotoneDirection::Decreasing, MonotoneDirection::None}));
  // Integers are accepted inside a list of floating-point numbers too, and the order given is kept
  // even though it is descending.
  EXPECT_EQ(*read_one("quantile_alpha", arr({Value(1), Value(0.5)}))->quantile_alpha, (std::vector<double>{1.0, 0.5}));
  // The metric strings are stored unparsed, including the part after the `@`.
  EXPECT_EQ(*read_one("eval_metric", arr({Value("rmse"), Value("ndcg@3")}))->eval_metric,
            (std::vector<std::string>{"rmse", "ndcg@3"}));
}

// Guards the link between a field's name, its index and its storage. All fields are first read
// together and then one at a time, because a mix-up between two fields can stay hidden when every
// field is filled.
TEST(ConfigSettings, EveryFieldIsReadIntoItsOwnSlot) {
  // One valid value per kind; each name must land in its own field.
  auto value_for = [](std::string_view name) -> Value {
    // Names are matched by kind, starting with those that need a particular word or a list. A new
    // field that is neither a flag, a count nor a plain number needs a line of its own here.
    if (name == "booster") return Value("dart");
    if (name == "device") return Value("metal");
    if (name == "objective") return Value("reg:tweedie");
    if (name == "eval_metric") return arr({Value("rmse")});
    if (name == "quantile_alpha" || name == "expectile_alpha") return arr({Value(0.5)});
    if (name == "aft_loss_distribution") return Value("extreme");
    if (name == "dist_gradient") return Value("natural");
    if (name == "dist_split_direction") return Value("all");
    if (name == "tree_method") return Value("approx");
    if (name == "grow_policy") return Value("symmetric");
    if (name == "monotone_constraints") return arr({Value("increasing")});
    if (name == "interaction_constraints") return arr({arr({Value(1)})});
    if (name == "sampling_method") return Value("gradient_based");
    if (name == "multi_strategy") return Value("multi_output_tree");
    if (name == "process_type") return Value("update");
    if (name == "model_shrink_mode") return Value("decreasing");
    // Flags take only a real boolean; the number 1 is refused, as the `bagging_by_query` case
    // above shows.
    for (auto flag : {"bagging_by_query", "refresh_leaf", "extra_trees", "linear_tree", "use_quantized_grad",
                      "stochastic_rounding", "quant_train_renew_leaf", "one_drop", "langevin", "posterior_sampling",
                      "ebm_boulevard"})
      if (name == flag) return Value(true);
    // Counts need an integer, so the fallback 0.25 below would be refused for them.
    for (auto count : {"nthread", "seed", "num_class", "lambdarank_num_pair_per_sample", "max_depth", "max_leaves",
                       "max_bin", "num_parallel_tree", "extra_seed", "num_grad_quant_bins", "ebm_interactions",
                       "ebm_outer_bags", "ebm_early_stopping_rounds"})
      if (name == count) return Value(7);
    // Whatever is left is a floating-point field. 0.25 is exact in binary, so the equality checks
    // below need no tolerance.
    return Value(0.25);
  };
  json::Object all;
  // The loop runs over the table itself, so a newly added name is picked up without a change here.
  for (auto name : SETTINGS_FIELD_NAMES) all.emplace(std::string(name), value_for(name));
  // The combination would make little sense as a configuration, but this step does not compare
  // fields with each other.
  auto r = ParamSettings::from_map("params", std::move(all));
  ASSERT_TRUE(r) << error_text(r);
  // Shows that every name filled some slot, but not yet that it was its own.
  for (std::size_t i = 0; i < SETTINGS_FIELD_NAMES.size(); ++i) EXPECT_TRUE(r->is_given(i)) << SETTINGS_FIELD_NAMES[i];
  // A sample of the stored values, covering named choices, a count, plain numbers and the two
  // wrapper types for zero and null.
  EXPECT_EQ(r->booster, BoosterKind::Dart);
  EXPECT_EQ(r->device, Device::Metal);
  EXPECT_EQ(r->dist_split_direction, DistSplitDirection::All);
  EXPECT_EQ(r->process_type, ProcessType::Update);
  EXPECT_EQ(r->ebm_early_stopping_rounds, 7u);
  EXPECT_EQ(r->ebm_early_stopping_tolerance, 0.25);
  EXPECT_EQ(r->lambda, 0.25);
  EXPECT_EQ(r->boulevard_truncation, FloatZeroOff{0.25});
  EXPECT_EQ(r->base_score, FloatOrNull{0.25});

  // Each field, read alone, sets only itself.
  for (std::size_t i = 0; i < SETTINGS_FIELD_NAMES.size(); ++i) {
    // Settings that need a companion, such as `refresh_leaf`, still read fine alone. That rule is
    // applied later, in from_settings.
    auto one = read_one(SETTINGS_FIELD_NAMES[i], value_for(SETTINGS_FIELD_NAMES[i]));
    ASSERT_TRUE(one) << error_text(one);
    // Exactly one slot may be given, the one at the same index as the name. Two fields swapped
    // with each other would pass the combined read above but fail here.
    for (std::size_t j = 0; j < SETTINGS_FIELD_NAMES.size(); ++j) EXPECT_EQ(one->is_given(j), i == j);
  }
}

// `max_depth` is written first and is also wrong, yet the error is about `eta`, which comes
// earlier in name order. `booster` comes before both but is valid. The text carries the label
// `params`, so it does not say which parameter held the boolean.
TEST(ConfigSettings, WholeMapStopsAtTheFirstFailureInNameOrder) {
  json::Object map{{"max_depth", Value(6.0)}, {"eta", Value(true)}, {"booster", Value("gbtree")}};
  EXPECT_EQ(error_text(ParamSettings::from_map("params", std::move(map))),
            "invalid parameter `params`: invalid type: boolean `true`, expected f64");
}

// Field names are matched exactly, including case, so `Eta` is unknown. No near name is suggested
// at this level; the error lists the full set instead.
TEST(ConfigSettings, UnknownFieldListsAllNamesInOrder) {
  json::Object map{{"Eta", Value(0.1)}};
  EXPECT_EQ(error_text(ParamSettings::from_map("params", std::move(map))),
            std::string("invalid parameter `params`: unknown field `Eta`, expected one of ") + kAllNames);
  // Aliases are resolved before this reader: here they are unknown too.
  auto alias = ParamSettings::deserialize(json::Object{{"learning_rate", Value(0.1)}});
  // deserialize reports the bare message, without the "invalid parameter" prefix that from_map
  // puts in front using its label.
  ASSERT_FALSE(alias);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the long list unchecked.
  EXPECT_EQ(alias.error().message.rfind("unknown field `learning_rate`, expected one of `booster`, ", 0), 0u);
  // Indexes start at 0, so 17 is the eighteenth name in the list above. An alias has no index of
  // its own and gives nullopt.
  EXPECT_EQ(settings_field_index("eta"), 17u);
  EXPECT_EQ(settings_field_index("ebm_early_stopping_tolerance"), 69u);
  EXPECT_EQ(settings_field_index("learning_rate"), std::nullopt);
}

}  // namespace
}  // namespace tarnvelde::config
