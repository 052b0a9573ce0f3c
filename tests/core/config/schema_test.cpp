/*
 * Checks the tables of parameter names and the functions that look names up in them. name_distance
 * measures how far apart two names are, suggest_param_name uses a distance limit to pick a near
 * name, and resolve_param_name returns the canonical name or an error carrying that suggestion.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/xgboost/schema.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::config::xgboost {
namespace {

TEST(ParamsSchema, TablesHoldDistinctNamesInTheirFixedPlaces) {
  // A repeated name would collapse in the set and lower the count.
  std::set<std::string_view> seen(PARAM_NAMES.begin(), PARAM_NAMES.end());
  EXPECT_EQ(seen.size(), 70u);
  EXPECT_EQ(PARAM_NAMES.front(), "booster");
  EXPECT_EQ(PARAM_NAMES[17], "eta");
  EXPECT_EQ(PARAM_NAMES[33], "monotone_constraints");
  EXPECT_EQ(PARAM_NAMES.back(), "ebm_early_stopping_tolerance");
  // An alias must not also be a canonical name, and it must lead to one, or a lookup would be
  // ambiguous or end nowhere.
  for (const auto& a : PARAM_ALIASES) {
    EXPECT_FALSE(seen.count(a.alias)) << a.alias;
    EXPECT_TRUE(seen.count(a.canonical)) << a.canonical;
  }
  for (const auto& f : FIXED_VALUE_PARAMS) EXPECT_FALSE(seen.count(f.name)) << f.name;
}

TEST(ParamsSchema, NameDistanceCountsCharactersNotBytes) {
  struct Case {
    std::string_view a, b;
    std::size_t want;
  };
  // Swapped letters cost two edits, as in `alpah`, and case counts: `ETA` is three edits from
  // `eta`.
  const Case cases[] = {
      {"", "", 0},
      {"", "eta", 3},
      {"eta", "", 3},
      {"gama", "gamma", 1},
      {"alpah", "alpha", 2},
      {"ETA", "eta", 3},
      {"kitten", "sitting", 3},
      {"\xC3\xA9ta", "eta", 1},                // é is one character
      {"\xE2\x82\xAC", "\xC3\xA9", 1},         // € against é
      {"\xF0\x9F\x98\x80x", "x", 1},           // a four-byte character
      {"\xFF", "\xFE", 1},                     // stray bytes are characters of their own
      {"\xFF", "\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(name_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ParamsSchema, SuggestionFollowsThresholdAndByteOrderTies) {
  struct Case {
    std::string_view given;
    std::optional<std::string_view> want;
  };
  // `colsample_by` is four edits from both `colsample_bynode` and `colsample_bytree`; the first in
  // byte order wins.
  const Case cases[] = {
      {"gama", "gamma"},
      {"alpah", std::nullopt},  // distance 2, threshold 1
      {"colsample_by", "colsample_bynode"},
      {"bagging_fraction", "neg_bagging_fraction"},
      {"learningrate", "learning_rate"},
      {"update", "updater"},
      {"early_stopping_rounds", "ebm_early_stopping_rounds"},
      {"Eta", "eta"},
      {"ETA", std::nullopt},
      {"", std::nullopt},
      {"et\xC3\xA4", "eta"},  // 4 bytes: threshold 1, distance one character
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_param_name(c.given), c.want) << c.given;
}

TEST(ParamsSchema, ResolveNames) {
  struct Case {
    std::string_view given;
    std::string_view want;  // canonical name or the error text
    bool ok;
  };
  // Aliases are candidates too, so `Learning_rate` suggests `learning_rate` rather than `eta`.
  const Case cases[] = {
      {"eta", "eta", true},
      {"learning_rate", "eta", true},
      {"n_jobs", "nthread", true},
      {"reg_alpha", "alpha", true},
      {"ebm_early_stopping_tolerance", "ebm_early_stopping_tolerance", true},
      {"gama", "unknown parameter `gama` (did you mean `gamma`?)", false},
      {"Learning_rate", "unknown parameter `Learning_rate` (did you mean `learning_rate`?)", false},
      {" eta", "unknown parameter ` eta` (did you mean `eta`?)", false},
      {"alpah", "unknown parameter `alpah`", false},
      // Fixed-value names are handled before resolution; here they are only candidates.
      {"updater", "unknown parameter `updater` (did you mean `updater`?)", false},
      {"missing",
       "invalid parameter `missing`: belongs to the data, not the training parameters: set it "
       "when constructing the DMatrix (`DMatrix::from_dense_with_missing`)",
       false},
  };
  for (const auto& c : cases) {
    auto r = resolve_param_name(c.given);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The alias cases compare against the canonical name, not the name given.
      EXPECT_EQ(*r, c.want);
      // The result is the table's own text.
      EXPECT_EQ(r->data(), PARAM_NAMES[*param_index(c.want)].data());
    } else {
      EXPECT_EQ(testing::error_text(r), c.want) << c.given;
    }
  }
  // The text comparison above does not cover the error kind, which is checked here.
  EXPECT_EQ(resolve_param_name("gama").error().kind(), Error::Kind::Unknown);
}

}  // namespace
}  // namespace tarnvelde::config::xgboost
