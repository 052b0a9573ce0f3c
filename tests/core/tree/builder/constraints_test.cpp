/*
 * Checks how SplitConstraints::from_params turns a TrainingParams into the form the split search
 * reads. Each test fills in a parameter object, converts it and compares one group of results:
 * interaction sets, the resolved max_delta_step, the regularisation terms or the monotone codes.
 * Numbers are compared with plain equality, because the rounding to single precision is itself
 * part of what is checked.
 */
#include "tree/builder/constraints.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/params.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::tree::builder {
namespace {

using config::MaxDeltaStep;
using config::MonotoneDirection;
using objective::ObjectiveId;
using objective::ObjectiveSpec;

// Each set comes out ascending and without duplicates, so {3, 1, 3} becomes {1, 3} and {5, 0, 5,
// 0} becomes {0, 5}.
TEST(SplitConstraintsFromParams, InteractionSets) {
  struct Case {
    std::vector<std::vector<std::uint32_t>> given;
    std::vector<std::vector<std::uint32_t>> sets;
  };
  const Case cases[] = {
      {{{3, 1, 3}, {2}}, {{1, 3}, {2}}},
      // Sets keep their order; an empty set stays an empty list.
      {{{7}, {}, {5, 0, 5, 0}}, {{7}, {}, {0, 5}}},
  };
  for (const Case& c : cases) {
    config::TrainingParams p;
    p.interaction_constraints = c.given;
    const SplitConstraints s = SplitConstraints::from_params(p);
    ASSERT_TRUE(s.interaction_sets.has_value());
    EXPECT_EQ(*s.interaction_sets, c.sets);
    // The sorting must not touch the caller's parameters, which keep their order and duplicates.
    EXPECT_EQ(p.interaction_constraints, c.given);
  }
  // No set configured: no restriction, not an empty list of sets.
  config::TrainingParams none;
  EXPECT_FALSE(SplitConstraints::from_params(none).interaction_sets.has_value());
}

// Only the unset state depends on the objective: count:poisson gets 0.7 rounded to single
// precision, reg:squarederror gets 0.0. Unbounded gives 0.0 for both, so 0.0 in split_params means
// no limit.
TEST(SplitConstraintsFromParams, MaxDeltaStepStates) {
  const ObjectiveSpec poisson = ObjectiveSpec::plain(ObjectiveId::CountPoisson);
  const ObjectiveSpec squared = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0);
  struct Case {
    const char* what;
    ObjectiveSpec objective;
    MaxDeltaStep state;
    double value;
  };
  const Case cases[] = {
      {"unset, count:poisson", poisson, MaxDeltaStep::unset(), 0.699999988079071},
      {"unset, reg:squarederror", squared, MaxDeltaStep::unset(), 0.0},
      {"unbounded, count:poisson", poisson, MaxDeltaStep::unbounded(), 0.0},
      {"unbounded, reg:squarederror", squared, MaxDeltaStep::unbounded(), 0.0},
      {"a value, count:poisson", poisson, MaxDeltaStep::bound(0.1), 0.10000000149011612},
      {"a value, reg:squarederror", squared, MaxDeltaStep::bound(2.5), 2.5},
  };
  for (const Case& c : cases) {
    config::TrainingParams p;
    p.objective = c.objective;
    p.max_delta_step = c.state;
    EXPECT_EQ(SplitConstraints::from_params(p).split_params.max_delta_step, c.value) << c.what;
  }
}

TEST(SplitConstraintsFromParams, RegularisationHeldInSinglePrecision) {
  config::TrainingParams p;
  p.lambda = 0.1;
  p.alpha = 0.3;
  p.min_child_weight = 1.7;
  const SplitConstraints s = SplitConstraints::from_params(p);
  // 0.1 has no exact binary form; through a float and back to double it reads 0.10000000149011612,
  // which is not the double 0.1.
  EXPECT_EQ(s.split_params.reg_lambda, 0.10000000149011612);
  EXPECT_EQ(s.split_params.reg_alpha, 0.30000001192092896);
  EXPECT_EQ(s.split_params.min_child_weight, static_cast<double>(1.7f));
  EXPECT_EQ(s.split_params.max_delta_step, 0.0);
  // The constraints keep a pointer to the caller's object, which must outlive them.
  EXPECT_EQ(s.params, &p);
}

TEST(SplitConstraintsFromParams, MonotoneCodes) {
  config::TrainingParams p;
  p.monotone_constraints = {MonotoneDirection::Increasing, MonotoneDirection::Decreasing};
  const SplitConstraints s = SplitConstraints::from_params(p);
  EXPECT_EQ(s.monotone, (std::vector<std::int8_t>{1, -1}));
  const std::int8_t by_feature[] = {1, -1, 0, 0, 0};  // 5 features, 2 listed
  // Features past the end of the list count as unconstrained, code 0.
  for (std::uint32_t f = 0; f < 5; ++f) EXPECT_EQ(s.monotone_of(f), by_feature[f]) << f;
  EXPECT_TRUE(s.any_monotone());

  p.monotone_constraints = {MonotoneDirection::None, MonotoneDirection::Decreasing,
                            MonotoneDirection::None};
  // Each None keeps its place as 0, the last one too, since the position is the feature index.
  EXPECT_EQ(SplitConstraints::from_params(p).monotone, (std::vector<std::int8_t>{0, -1, 0}));
  p.monotone_constraints = {MonotoneDirection::None, MonotoneDirection::None};
  EXPECT_FALSE(SplitConstraints::from_params(p).any_monotone());
  p.monotone_constraints.clear();
  EXPECT_TRUE(SplitConstraints::from_params(p).monotone.empty());
}

}  // namespace
}  // namespace tarnvelde::tree::builder
