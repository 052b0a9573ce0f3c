// The `learner.objective` object of XGBoost documents: the parameter block
// written for each objective, reading blocks back (scalars, pair count,
// alpha lists, AFT distribution) and building the objective of a loaded
// document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/xgboost/objective_block.hpp"
#include "objective/choice.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::xgboost::xgboost_objective_test {
namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;

// A parse failure is recorded and a null value returned, so the caller runs on. gtest's fatal
// assertions can't be used here, since they return void and this function returns a value.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Compares the compact text in full, so the order of keys counts too: the wanted texts list them
// alphabetically, with `expectile_loss_param` before `name` and `name` before `reg_loss_param`.
// Parameter values are written as JSON strings, including numbers and the 0/1 flags.
TEST(XgboostObjectiveWrite, BlockPerObjective) {
  struct Case {
    ObjectiveSpec spec;
    // Passed next to the spec, not inside it. The Poisson row is the one with a value other than 0
    // and the one whose block shows it.
    double max_delta_step;
    const char* want;
  };
  // Numbers appear as plain decimals without an exponent: 1.0 becomes `1`, 0.000001 stays as it is
  // and 1e20 is written with its twenty zeros.
  const Case cases[] = {
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 2.5), 0.0,
       R"({"name":"binary:logistic","reg_loss_param":{"scale_pos_weight":"2.5"}})"},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0.0,
       R"({"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}})"},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, 0.000001), 0.0,
       R"({"name":"reg:gamma","reg_loss_param":{"scale_pos_weight":"0.000001"}})"},
      {ObjectiveSpec::pseudo_huber(1e20), 0.0,
       R"({"name":"reg:pseudohubererror","pseudo_huber_param":{"huber_slope":"100000000000000000000"}})"},
      {ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.5, 0.9}), 0.0,
       R"({"name":"reg:quantileerror","quantile_loss_param":{"quantile_alpha":"[0.5,0.9]"}})"},
      {ObjectiveSpec::with_alphas(ObjectiveId::ExpectileError, {0.1}), 0.0,
       R"({"expectile_loss_param":{"expectile_alpha":"[0.1]"},"name":"reg:expectileerror"})"},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 0.0,
       R"({"name":"multi:softprob","softmax_multiclass_param":{"num_class":"3"}})"},
      {ObjectiveSpec::plain(ObjectiveId::CountPoisson), 0.7,
       R"({"name":"count:poisson","poisson_regression_param":{"max_delta_step":"0.7"}})"},
      {ObjectiveSpec::tweedie(1.2), 0.0,
       R"({"name":"reg:tweedie","tweedie_regression_param":{"tweedie_variance_power":"1.2"}})"},
      {ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 8), 0.0,
       R"({"lambdarank_param":{"lambdarank_bias_norm":"1","lambdarank_normalization":"1",)"
       R"("lambdarank_num_pair_per_sample":"8","lambdarank_pair_method":"topk",)"
       R"("lambdarank_score_normalization":"1","lambdarank_unbiased":"0","ndcg_exp_gain":"1"},"name":"rank:ndcg"})"},
      {ObjectiveSpec::aft(1.5, config::AftDistribution::Logistic), 0.0,
       R"({"aft_loss_param":{"aft_loss_distribution":"logistic","aft_loss_distribution_scale":"1.5"},)"
       R"("name":"survival:aft"})"},
      {ObjectiveSpec::plain(ObjectiveId::BinaryHinge), 0.0, R"({"name":"binary:hinge"})"},
      {ObjectiveSpec::plain(ObjectiveId::SurvivalCox), 0.0, R"({"name":"survival:cox"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_compact(write_xgboost_objective(c.spec, c.max_delta_step)), c.want) << c.spec.name();
  }
}

TEST(XgboostObjectiveRead, EntryForms) {
  struct Case {
    const char* name;
    const char* objective;
    std::string want;  // "<ok>" or the error
  };
  // scale_pos_weight as number, text and boolean.
  auto spw = [](const char* objective) {
    const json::Value o = doc(objective);
    auto r = read_xgboost_objective("binary:logistic", &o);
    // -1 stands for a failed read. None of the weights expected below is -1, so a failure can't
    // pass for a value.
    return r ? r->scale_pos_weight : -1.0;
  };
  EXPECT_EQ(spw(R"({"reg_loss_param":{"scale_pos_weight":2}})"), 2.0);
  EXPECT_EQ(spw(R"({"reg_loss_param":{"scale_pos_weight":"2"}})"), 2.0);
  EXPECT_EQ(spw(R"({"reg_loss_param":{"scale_pos_weight":true}})"), 1.0);
  EXPECT_EQ(spw(R"({"reg_loss_param":{"scale_pos_weight":"-1.5e1"}})"), -15.0);

  // The offending value is quoted as JSON, so text carries its own quotes and escapes in the
  // message. An alpha list has to be given as text: the number 0.5 is refused here, although the
  // text `0.1` is read as a list of one in the next test.
  const Case errors[] = {
      {"reg:squarederror", R"({"reg_loss_param":"x"})",
       "model format error: objective parameter block `reg_loss_param` is not an object: \"x\""},
      {"reg:squarederror", R"({"reg_loss_param":{"scale_pos_weight":null}})",
       "model format error: invalid `scale_pos_weight` null"},
      {"reg:squarederror", R"({"reg_loss_param":{"scale_pos_weight":" 2"}})",
       "model format error: invalid `scale_pos_weight` \" 2\""},
      {"count:poisson", R"({"poisson_regression_param":{"max_delta_step":[1]}})",
       "model format error: invalid `max_delta_step` [1]"},
      {"rank:ndcg", R"({"lambdarank_param":{"lambdarank_num_pair_per_sample":"-1"}})",
       "model format error: invalid `lambdarank_num_pair_per_sample` \"-1\""},
      {"reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":""}})",
       "model format error: invalid `quantile_alpha` \"\""},
      {"reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":"[0.5,\"a\"]"}})",
       "model format error: invalid `quantile_alpha` \"[0.5,\\\"a\\\"]\""},
      {"reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":0.5}})",
       "model format error: invalid `quantile_alpha` 0.5"},
      {"reg:expectileerror", R"({"expectile_loss_param":{"expectile_alpha":"{}"}})",
       "model format error: invalid `expectile_alpha` \"{}\""},
      {"survival:aft", R"({"aft_loss_param":{"aft_loss_distribution":"cauchy"}})",
       "model format error: invalid `aft_loss_distribution` \"cauchy\""},
  };
  for (const Case& c : errors) {
    json::Value o = doc(c.objective);
    EXPECT_EQ(testing::error_text(read_xgboost_objective(c.name, &o)), c.want) << c.objective;
  }
}

TEST(XgboostObjectiveRead, ListsPairsAndDistribution) {
  auto read = [](std::string_view name, std::string_view text) {
    json::Value o = *json::parse(text);
    auto r = read_xgboost_objective(name, &o);
    EXPECT_TRUE(r.has_value()) << testing::error_text(r);
    // After a failed read the default parameters are returned, so the test reports the error and
    // goes on to its other checks.
    return r ? *r : objective::StoredObjectiveParams{};
  };
  // Alphas are rounded to f32 and widened again: 0.1 becomes about 0.10000000149, which isn't
  // equal to the f64 0.1. The 0.25 further down is exact in both types and needs no such step.
  const std::vector<double> rounded{static_cast<double>(0.1f), static_cast<double>(0.9f)};
  EXPECT_EQ(read("reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":"[0.1,0.9]"}})").quantile_alpha,
            rounded);
  EXPECT_EQ(read("reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":" (0.1, 0.9) "}})").quantile_alpha,
            rounded);
  EXPECT_EQ(read("reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":"0.1"}})").quantile_alpha,
            std::vector<double>{static_cast<double>(0.1f)});
  // An empty list is valid text and gives no levels, unlike the `{}` refused above.
  EXPECT_TRUE(read("reg:quantileerror", R"({"quantile_loss_param":{"quantile_alpha":"[]"}})").quantile_alpha.empty());
  EXPECT_EQ(read("reg:expectileerror", R"({"expectile_loss_param":{"expectile_alpha":"[0.25]"}})").expectile_alpha,
            std::vector<double>{0.25});

  // 2^32 - 1 isn't kept as a count: it reads as 32, while an ordinary value such as 8 comes
  // through unchanged.
  EXPECT_EQ(read("rank:ndcg", R"({"lambdarank_param":{"lambdarank_num_pair_per_sample":"4294967295"}})")
                .lambdarank_num_pair_per_sample,
            32u);
  EXPECT_EQ(read("rank:ndcg", R"({"lambdarank_param":{"lambdarank_num_pair_per_sample":"8"}})")
                .lambdarank_num_pair_per_sample,
            8u);

  // The distribution may also be an object whose key is the name, with `null` as its value; it's
  // stored as a number, 2 for `extreme`.
  const auto aft = read("survival:aft", R"({"aft_loss_param":{"aft_loss_distribution":{"extreme":null},)"
                                        R"("aft_loss_distribution_scale":"1.5"}})");
  EXPECT_EQ(aft.aft_loss_distribution, 2);
  EXPECT_EQ(aft.aft_loss_distribution_scale, 1.5);

  // Every block is read whatever the name; unknown blocks are ignored.
  const auto sq = read("reg:squarederror", R"({"name":"reg:squarederror","softmax_multiclass_param":{"num_class":"x"},)"
                                           R"("tweedie_regression_param":{"tweedie_variance_power":"1.25"}})");
  EXPECT_EQ(sq.tweedie_variance_power, 1.25);

  // Defaults of the name without an objective value.
  auto none = read_xgboost_objective("count:poisson", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->max_delta_step, 0.7);
  // Compares the whole struct. The literal 0.7 above is needed as well, since a changed default
  // could alter both sides of this comparison alike.
  EXPECT_EQ(*none, objective::default_objective_params("count:poisson"));
}

// Writes each spec, reads the result under the spec's own name and expects the same parameters as
// `to_saved`. This ties writer and reader together: a block or key renamed on one side alone would
// no longer make the round trip.
TEST(XgboostObjectiveRead, WrittenBlocksReadBack) {
  // The alphas 0.25 and 0.75 are exact in f32, so the rounding applied when a list is read can't
  // cause a difference.
  const ObjectiveSpec specs[] = {
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 0.3),
      ObjectiveSpec::pseudo_huber(2.75),
      ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.25, 0.75}),
      ObjectiveSpec::tweedie(1.7),
      ObjectiveSpec::ranking(ObjectiveId::RankPairwise, 5),
      ObjectiveSpec::aft(0.5, config::AftDistribution::Extreme),
  };
  for (const ObjectiveSpec& spec : specs) {
    const json::Value o = write_xgboost_objective(spec, 0.0);
    auto r = read_xgboost_objective(spec.name(), &o);
    ASSERT_TRUE(r.has_value()) << testing::error_text(r);
    EXPECT_EQ(*r, spec.to_saved(0.0)) << spec.name();
  }
}

// The lookup has two layers: an outer result that fails when a named block exists but isn't an
// object, and an inner optional that is empty when the block or key is missing or the whole value
// isn't an object.
TEST(XgboostObjectiveEntry, Lookup) {
  const json::Value o = doc(R"({"a":{"k":1},"b":2})");
  auto hit = objective_param_entry(o, "a", "k");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(**hit, json::Value(1));
  EXPECT_FALSE(objective_param_entry(o, "a", "other")->has_value());
  EXPECT_FALSE(objective_param_entry(o, "c", "k")->has_value());
  EXPECT_FALSE(objective_param_entry(json::Value("text"), "a", "k")->has_value());
  EXPECT_EQ(testing::error_text(objective_param_entry(o, "b", "k")),
            "model format error: objective parameter block `b` is not an object: 2");
  // The value is printed compactly with its number form kept, so 1.0 doesn't shrink to 1.
  EXPECT_EQ(invalid_value_error("key", doc(R"({"x":[1.0,"y"]})")).to_string(),
            "model format error: invalid `key` {\"x\":[1.0,\"y\"]}");
}

TEST(XgboostObjectiveKind, BuildsOrExplains) {
  // A name kept as stored text isn't an error: the result succeeds but holds no objective, so a
  // caller must check both layers before using it.
  auto stored = xgboost_objective_kind(ObjectiveSpec::stored("my:objective"), 1, 0.0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());

  auto built = xgboost_objective_kind(ObjectiveSpec::plain(ObjectiveId::CountPoisson), 1, 0.7);
  // Both layers must hold before `**built` reaches the objective pointer.
  ASSERT_TRUE(built.has_value() && built->has_value()) << testing::error_text(built);
  EXPECT_EQ((**built)->name(), "count:poisson");

  // Two targets for a single-target objective: the factory refuses.
  auto two = xgboost_objective_kind(ObjectiveSpec::plain(ObjectiveId::CountPoisson), 2, 0.7);
  ASSERT_FALSE(two.has_value());
  // Just the start is compared; what follows the colon is the factory's own reason.
  EXPECT_TRUE(two.error().to_string().starts_with("model format error: `num_target` 2: ")) << two.error().to_string();
}

}  // namespace
}  // namespace tarnvelde::model::xgboost::xgboost_objective_test
