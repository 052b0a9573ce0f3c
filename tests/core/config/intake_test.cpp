/*
 * Covers the way from user-supplied name and value pairs to a `TrainingParams` record.
 * `params_from_pairs` resolves aliases, reads the entries, builds the record, tests the names that
 * allow one fixed value and then validates, and the expected errors depend on that order.
 * `parse_constraints` is tested alone as the step that brings loose shapes, such as a tuple text
 * or a single number, into the JSON form the reader expects; what it does not handle it passes on.
 * `trim_unicode_white_space` is checked at byte level, because its input is UTF-8.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/intake.hpp"
#include "config/params_support.hpp"
#include "json/writer.hpp"

namespace tarnvelde::config {
namespace {

using testing::list;
using testing::Pairs;
using testing::text_of;

TEST(ParamsIntake, RefusalsInMappingOrder) {
  struct Case {
    // A sequence and not a map, so a case can fix which entry comes first.
    Pairs pairs;
    const char* want;
  };
  // Setting a parameter twice is refused even with equal values, and the error gives the canonical
  // name whichever spelling came first. A hint needs a close name, and case counts: `Eta` is one
  // letter from `eta` and gets one, `ETA` is three away and gets none. `colsample_by` is four
  // letters short of both `colsample_bynode` and `colsample_bytree`, and the expected text settles
  // on the former. A fixed-value name is tested for its value first and only then for fitting the
  // booster, so "shotgun" is refused without any mention of gblinear.
  const Case cases[] = {
      {{{"learning_rate", 0.1}, {"eta", 0.2}}, "invalid parameter `eta`: is set twice (through an alias)"},
      {{{"eta", 0.2}, {"learning_rate", 0.1}}, "invalid parameter `eta`: is set twice (through an alias)"},
      {{{"n_jobs", 2}, {"nthread", 2}}, "invalid parameter `nthread`: is set twice (through an alias)"},
      {{{"gama", 1.0}}, "unknown parameter `gama` (did you mean `gamma`?)"},
      {{{"alpah", 1.0}}, "unknown parameter `alpah`"},
      {{{"colsample_by", 1.0}}, "unknown parameter `colsample_by` (did you mean `colsample_bynode`?)"},
      {{{"ETA", 0.1}}, "unknown parameter `ETA`"},
      {{{"Eta", 0.1}}, "unknown parameter `Eta` (did you mean `eta`?)"},
      {{{"", 0.1}}, "unknown parameter ``"},
      // An entry is read alone, so its error names the canonical parameter.
      {{{"learning_rate", "fast"}}, "invalid parameter `eta`: invalid type: string \"fast\", expected f64"},
      {{{"tree_method", "Hist"}},
       "invalid parameter `tree_method`: unknown variant `Hist`, expected one of `auto`, `exact`, `approx`, `hist`"},
      // The first failing pair decides.
      {{{"gama", 1.0}, {"tree_method", "Hist"}}, "unknown parameter `gama` (did you mean `gamma`?)"},
      {{{"tree_method", "Hist"}, {"gama", 1.0}},
       "invalid parameter `tree_method`: unknown variant `Hist`, expected one of `auto`, `exact`, `approx`, `hist`"},
      // Fixed-value names: JSON equality keeps number kinds apart.
      {{{"max_cat_to_onehot", 4.0}}, "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"},
      {{{"max_cat_to_onehot", 5}}, "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 5"},
      {{{"max_cat_threshold", -64}}, "invalid parameter `max_cat_threshold`: is only implemented as 64, got -64"},
      {{{"updater", "shotgun"}},
       "invalid parameter `updater`: is only implemented as \"coord_descent\", got \"shotgun\""},
      {{{"feature_selector", list({"cyclic"})}},
       "invalid parameter `feature_selector`: is only implemented as \"cyclic\", got [\"cyclic\"]"},
      {{{"updater", "coord_descent"}},
       "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"},
      {{{"feature_selector", "cyclic"}, {"updater", "coord_descent"}},
       "invalid parameter `feature_selector`: is gblinear's coordinate selection; tree boosters take no "
       "`feature_selector`"},
      {{{"lambdarank_pair_method", "topk"}, {"objective", "rank:xendcg"}},
       "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART `rank:*` objectives"},
      // The fixed-value test comes after the record is built, before validation.
      {{{"updater", "coord_descent"}, {"eta", 0}},
       "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"},
      {{{"updater", "coord_descent"}, {"rate_drop", 0.5}},
       "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {{{"eta", 0}}, "invalid parameter `eta`: must be > 0, got 0"},
      {{{"device", "metal"}},
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {{{"eval_metric", "ndcg@0"}},
       "invalid parameter `eval_metric`: `ndcg@0`: the `@k` cutoff must be a positive integer"},
  };
  // An accepted mapping would give "<ok>" and fail the comparison, so no separate check for
  // refusal is needed.
  for (const Case& c : cases) EXPECT_EQ(text_of(params_from_pairs(c.pairs)), c.want);
}

TEST(ParamsIntake, AcceptedMappings) {
  struct Case {
    const char* what;
    Pairs pairs;
    // Holds the expectations for the finished record, as each case looks at different fields.
    std::function<void(const TrainingParams&)> check;
  };
  // Fixed-value names pass when given exactly their one value and, where they belong to a booster
  // or objective, together with it: `updater` needs gblinear, `lambdarank_pair_method` a
  // LambdaMART ranking objective such as `rank:ndcg`. A single metric or alpha stands for a list
  // of one.
  const Case cases[] = {
      {"alias only", {{"reg_alpha", 0.5}, {"random_state", 7}},
       [](const TrainingParams& p) {
         EXPECT_EQ(p.alpha, 0.5);
         EXPECT_EQ(p.seed, 7u);
       }},
      {"fixed values", {{"max_cat_to_onehot", 4}, {"max_cat_threshold", 64}, {"booster", "dart"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.booster.kind(), BoosterKind::Dart); }},
      {"gblinear fixed values", {{"updater", "coord_descent"}, {"feature_selector", "cyclic"}, {"booster", "gblinear"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.booster.kind(), BoosterKind::Gblinear); }},
      {"pair method", {{"lambdarank_pair_method", "topk"}, {"objective", "rank:ndcg"}},
       [](const TrainingParams& p) { EXPECT_EQ(p.objective.name(), "rank:ndcg"); }},
      {"one metric text", {{"eval_metric", "rmse"}},
       [](const TrainingParams& p) {
         // Guards the index on the next line. A fatal assertion leaves only this lambda, so the
         // loop goes on to the next case.
         ASSERT_EQ(p.eval_metric.size(), 1u);
         EXPECT_EQ(p.eval_metric[0].name(), "rmse");
       }},
      {"one alpha", {{"objective", "reg:quantileerror"}, {"quantile_alpha", 0.5}},
       [](const TrainingParams& p) { EXPECT_EQ(*p.objective.alphas(), std::vector<double>{0.5}); }},
      {"interaction text", {{"interaction_constraints", "[[0, 1], [2]]"}},
       [](const TrainingParams& p) {
         EXPECT_EQ(p.interaction_constraints, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}}));
       }},
      {"gpu device", {{"device", "gpu"}}, [](const TrainingParams& p) { EXPECT_EQ(p.device, Device::Gpu); }},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, including those raised inside `check`, where the
    // line number alone would not show the mapping.
    SCOPED_TRACE(c.what);
    auto r = params_from_pairs(c.pairs);
    // Must stop the test here, because `check` is handed the dereferenced result.
    ASSERT_TRUE(r) << text_of(r);
    c.check(*r);
  }
}

TEST(ParamsIntake, MonotoneConstraintShapes) {
  const json::Value inc("increasing"), dec("decreasing"), none("none");
  struct Case {
    json::Value given;
    std::string want;  // compact JSON of the result, or the error text
  };
  // A text is trimmed, freed of its outer parentheses and split at commas; empty pieces are
  // dropped and the rest read as integers with an optional sign. So `  ((+1 , -1))` with a tab
  // behind becomes `+1` and `-1`, and `1,,0` yields two entries, not three. 9223372036854775808 is
  // one above the largest signed 64-bit integer and counts as a bad entry, while its negative
  // still fits and fails the range test instead. In a list, 1.0 and true are refused, as only
  // integers or names are allowed.
  const Case cases[] = {
      {"(1, -1, 0)", R"(["increasing","decreasing","none"])"},
      {"(1,-1,0)", R"(["increasing","decreasing","none"])"},
      {"  ((+1 , -1))\t", R"(["increasing","decreasing"])"},
      {"1,,0", R"(["increasing","none"])"},
      {"\xC2\xA0(1,\xE3\x80\x80-1)\xE2\x80\x83", R"(["increasing","decreasing"])"},  // NBSP, ideographic, em space
      {"", "[]"},
      {"()", "[]"},
      {"( )", "[]"},
      {list({1, 0, -1}), R"(["increasing","none","decreasing"])"},
      {list({"increasing", 0}), R"(["increasing","none"])"},
      {list({"sideways"}), R"(["sideways"])"},  // names are the reader's to judge
      {list({2}), "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {list({1.0}), "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 1.0"},
      {list({0, true}), "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got true"},
      {list({list({1})}), "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got [1]"},
      {"(1, x)", "invalid parameter `monotone_constraints`: bad entry `x` in (1, x)"},
      {"(1, 1.0)", "invalid parameter `monotone_constraints`: bad entry `1.0` in (1, 1.0)"},
      {"(+)", "invalid parameter `monotone_constraints`: bad entry `+` in (+)"},
      {"(1 0)", "invalid parameter `monotone_constraints`: bad entry `1 0` in (1 0)"},
      {"9223372036854775808", "invalid parameter `monotone_constraints`: bad entry `9223372036854775808` in "
                              "9223372036854775808"},
      {"-9223372036854775808",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got -9223372036854775808"},
      {"(3)", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 3"},
      {7, "7"},  // not a text or a list: left to the reader
  };
  for (const Case& c : cases) {
    auto r = parse_constraints("monotone_constraints", c.given);
    // Result and error share one expected string. The input is printed as JSON, which makes stray
    // white space visible.
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().to_string(), c.want) << json::to_compact(c.given);
  }
  // Through the intake the directions reach the record.
  auto p = params_from_pairs({{"monotone_constraints", "(1, -1, 0)"}});
  ASSERT_TRUE(p) << text_of(p);
  // The names produced by `parse_constraints` have now passed the reader and become enumerators,
  // in the order of the text.
  EXPECT_EQ(p->monotone_constraints, (std::vector<MonotoneDirection>{MonotoneDirection::Increasing,
                                                                    MonotoneDirection::Decreasing,
                                                                    MonotoneDirection::None}));
}

TEST(ParamsIntake, ValueShapesOfTheOtherParameters) {
  struct Case {
    std::string_view name;
    json::Value given;
    std::string want;
  };
  // 400 characters of well-formed JSON, so that depth is the only reason to refuse it. Each
  // bracket takes one column, hence the error at column 128, the 128th opening bracket.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"eval_metric", "rmse", R"(["rmse"])"},
      {"eval_metric", list({"rmse", "mae"}), R"(["rmse","mae"])"},
      {"quantile_alpha", 0.5, "[0.5]"},
      {"expectile_alpha", 1, "[1]"},
      {"quantile_alpha", list({0.1, 0.9}), "[0.1,0.9]"},
      {"interaction_constraints", "[[0, 1], [2]]", "[[0,1],[2]]"},
      {"interaction_constraints", " [] \r\n", "[]"},
      {"interaction_constraints", "[[0, 1], [2]",
       "invalid parameter `interaction_constraints`: [[0, 1], [2] is not a list of index lists: EOF while parsing a "
       "list at line 1 column 12"},
      {"interaction_constraints", "[[0, 1],\n [2]",
       "invalid parameter `interaction_constraints`: [[0, 1],\n [2] is not a list of index lists: EOF while "
       "parsing a list at line 2 column 4"},
      {"interaction_constraints", "[[0]] x",
       "invalid parameter `interaction_constraints`: [[0]] x is not a list of index lists: trailing characters at "
       "line 1 column 7"},
      // The reader bounds the nesting depth.
      {"interaction_constraints", deep,
       "invalid parameter `interaction_constraints`: " + deep +
           " is not a list of index lists: recursion limit exceeded at line 1 column 128"},
      {"eta", "0.3", "\"0.3\""},  // unchanged
  };
  for (const Case& c : cases) {
    auto r = parse_constraints(c.name, c.given);
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().to_string(), c.want) << c.name << " " << json::to_compact(c.given);
  }
}

TEST(ParamsIntake, TrimsUnicodeWhiteSpaceOnly) {
  // Besides the ASCII white space, the two bytes at the end are U+0085, which has to be removed as
  // one unit.
  EXPECT_EQ(trim_unicode_white_space("\t\n\v\f\r x \xC2\x85"), "x");
  // Spaces of three bytes each, from U+1680 to U+205F, in a row: trimming has to repeat until a
  // character that is no space. They share lead bytes with ordinary characters, so only the whole
  // sequence decides.
  EXPECT_EQ(trim_unicode_white_space("\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx"), "x");
  // U+200B ZERO WIDTH SPACE is no White_Space; U+00A0 inside stays.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xC2\xA0y"), "\xE2\x80\x8Bx\xC2\xA0y");
  // With nothing but spaces the two ends meet, and the result is empty.
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space("x\xE2\x80"), "x\xE2\x80");  // a cut sequence is no space
}

}  // namespace
}  // namespace tarnvelde::config
