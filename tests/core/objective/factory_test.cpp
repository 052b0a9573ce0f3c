/*
 * Checks how objective choices become objective objects, stored records and output transforms,
 * using GoogleTest. Several factory tests walk the shared list from every_choice(), build each
 * spec with build_objective and then inspect the result's type, name, output count or gradients.
 * The stored-parameter tests take a spec to a flat record with to_saved and back with from_saved,
 * and pin error text where name and record disagree. The last tests run OutputTransform in place
 * on margin buffers that include ties and NaN. The tests share no mutable state, so they can run
 * in any order.
 */
#include "objective/factory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "objective/custom.hpp"
#include "objective/distributional/dist.hpp"
#include "objective/multi_target.hpp"
#include "objective/poisson.hpp"
#include "objective/squared.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

using config::AftDistribution;
using config::DistGradient;
using config::DistSplitDirection;

// One choice of every buildable id, in id order.
std::vector<ObjectiveSpec> every_choice() {
  // The parameters are mostly neutral, such as a positive weight of 1.0; RoundTrips appends
  // variants with other values. The tests that loop over this list cover an id only if it has an
  // entry here, so a new id needs one too.
  return {
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0),
      ObjectiveSpec::plain(ObjectiveId::SquaredLogError),
      ObjectiveSpec::pseudo_huber(1.0),
      ObjectiveSpec::plain(ObjectiveId::AbsoluteError),
      ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.5}),
      ObjectiveSpec::with_alphas(ObjectiveId::ExpectileError, {0.5}),
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegLogistic, 1.0),
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0),
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogitraw, 1.0),
      ObjectiveSpec::plain(ObjectiveId::BinaryHinge),
      ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3),
      ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3),
      ObjectiveSpec::plain(ObjectiveId::CountPoisson),
      ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegGamma, 1.0),
      ObjectiveSpec::tweedie(1.5),
      ObjectiveSpec::ranking(ObjectiveId::RankPairwise, 32),
      ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 32),
      ObjectiveSpec::ranking(ObjectiveId::RankMap, 32),
      ObjectiveSpec::plain(ObjectiveId::RankXendcg),
      ObjectiveSpec::plain(ObjectiveId::SurvivalCox),
      ObjectiveSpec::aft(1.0, AftDistribution::Normal),
      ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Fisher, std::nullopt),
  };
}

// Only the target count is set. The seed, step limit and tree mode keep their defaults, so
// RunSettings, which depends on them, fills in its own ObjectiveSettings.
ObjectiveSettings with_targets(std::size_t n) {
  ObjectiveSettings s;
  s.n_targets = n;
  return s;
}

// The hook zeroes each pair it is handed and ignores its other three arguments. That is enough
// here, because the tests look at the object's address and stored name and not at its gradients.
ObjectivePtr a_custom(std::size_t outputs) {
  custom::CustomObjectiveConfig c;
  c.hook = [](auto, auto, auto, std::span<GradientPair> out) {
    for (auto& p : out) p = {0, 0};
  };
  c.n_outputs = outputs;
  return custom::make_custom(std::move(c));
}

// One label per row, weighted by `weights` when it is given.
data::InfoView labelled_info(const std::vector<float>& labels, const std::vector<float>* weights) {
  // The view holds spans, not copies, so both vectors must outlive it. With a null weights pointer
  // the span keeps its default value, which is the unweighted case.
  data::InfoView info;
  info.labels = std::span<const float>(labels);
  info.n_rows = labels.size();
  if (weights != nullptr) info.weights = std::span<const float>(*weights);
  return info;
}

// A target count of 0 is accepted and treated like 1: both must give the bare objective.
TEST(ObjectiveFactory, BuildsEveryIdWithOneTarget) {
  for (const auto& spec : every_choice()) {
    for (std::size_t targets : {0u, 1u}) {
      auto built = build_objective(spec, with_targets(targets));
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(built.has_value()) << spec.name() << ": " << built.error().to_string();
      EXPECT_EQ((*built)->name(), spec.name());
      // The pointer form of dynamic_cast returns null on a type mismatch, so null shows that a
      // single target got no multi-target wrapper.
      EXPECT_EQ(dynamic_cast<const MultiTargetObjective*>(built->get()), nullptr) << spec.name();
    }
  }
}

// An objective that says it writes every gradient pair leaves none of a
// stale buffer behind, with and without weights and above the row-parallel
// threshold.
TEST(ObjectiveFactory, FillsEveryPairMeansEveryPairWritten) {
  const std::size_t n = 20000;
  std::vector<float> labels(n);
  std::vector<float> weights(n);
  std::vector<float> margins(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Labels are 1 in one row out of three and 0 elsewhere. The weights cycle through 0.5, 0.75,
    // 1.0 and 1.25, so no row has zero weight.
    labels[i] = (i % 3 == 0) ? 1.0f : 0.0f;
    weights[i] = 0.5f + 0.25f * static_cast<float>(i % 4);
    // The cast to int comes before the subtraction because i is unsigned: at i = 0, an unsigned 0
    // - 200 would wrap to a huge value. The margins run from -2.0 to 2.0 and repeat after 401
    // rows.
    margins[i] = 0.01f * static_cast<float>(static_cast<int>(i % 401) - 200);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Counts the objectives that make the claim, so the check after the loop fails if all of them
  // were skipped and nothing was tested.
  std::size_t claiming = 0;
  for (const auto& spec : every_choice()) {
    auto built = build_objective(spec, with_targets(1));
    ASSERT_TRUE(built.has_value()) << spec.name();
    if (!(*built)->fills_every_pair()) continue;
    ++claiming;
    const std::vector<float>* const weightings[] = {nullptr, &weights};
    for (const std::vector<float>* w : weightings) {
      const data::InfoView info = labelled_info(labels, w);
      // NaN is the stale value: a pair the objective leaves alone keeps it and fails the check
      // below. The inputs are all finite, so a NaN computed by the objective itself would rightly
      // fail as well.
      std::vector<GradientPair> out(n, GradientPair{nan, nan});
      (*built)->gradient_at_round(margins, info, out, 0);
      // ASSERT returns from the test at the first bad row, which avoids up to 20000 reports for
      // one objective.
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_FALSE(std::isnan(out[i].grad) || std::isnan(out[i].hess)) << spec.name() << " row " << i;
    }
  }
  EXPECT_GT(claiming, 0u);
}

// gradient_rows over any aligned split of the rows gives the full call's
// pairs bit for bit: row counts below and at the vector kernel's minimum,
// with a tail of the last block, and above the row-parallel threshold;
// blocks that leave the vector path (a margin beyond its limit, a NaN);
// with and without weights.
TEST(ObjectiveFactory, GradientRowsEqualTheFullCallBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t n : {std::size_t{5}, std::size_t{15}, std::size_t{16}, std::size_t{29}, std::size_t{20003}}) {
    std::vector<float> labels(n);
    std::vector<float> weights(n);
    std::vector<float> margins(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Labels take the values 0, 0.25, 0.5, 0.75 and 1.0, so fractional labels are compared too,
      // unlike in the previous test.
      labels[i] = (i % 3 == 0) ? 1.0f : 0.25f * static_cast<float>(i % 4);
      weights[i] = 0.5f + 0.25f * static_cast<float>(i % 4);
      // Margins span -74 to 74 in steps of 0.37, so the comparison also reaches large values of
      // both signs.
      margins[i] = 0.37f * static_cast<float>(static_cast<int>(i % 401) - 200);
    }
    // 95.0 lies outside the range of the other rows. The size guards keep the index inside the
    // buffer: with 5 rows neither special margin is placed, with 15 or 16 just this one, and with
    // 29 or 20003 both.
    if (n > 9) margins[9] = 95.0f;
    if (n > 20) margins[20] = nan;
    for (const auto& spec : every_choice()) {
      auto built = build_objective(spec, with_targets(1));
      ASSERT_TRUE(built.has_value()) << spec.name();
      // The first dereference opens the result, the second the objective pointer. The reference is
      // valid while built lives, which is one pass of this loop.
      const Objective& obj = **built;
      if (!obj.has_gradient_rows()) continue;
      const std::vector<float>* const weightings[] = {nullptr, &weights};
      for (const std::vector<float>* w : weightings) {
        const data::InfoView info = labelled_info(labels, w);
        std::vector<GradientPair> want(n);
        // The full call is the reference. It uses round 3, and the block calls below must pass the
        // same round for the results to be comparable.
        obj.gradient_at_round(margins, info, want, 3);
        for (const std::size_t block : {kGradientRowsAlign, 3 * kGradientRowsAlign, std::size_t{2048}}) {
          // The NaN fill makes a row that no block wrote differ from a finite reference value.
          std::vector<GradientPair> got(n, GradientPair{nan, nan});
          // Blocks start at multiples of the block size and the last one is cut at n. With 20003
          // rows and blocks of 2048 there are ten calls, the last for rows 18432 up to but not
          // including 20003. When n is no larger than the block, one call covers the whole range.
          for (std::size_t lo = 0; lo < n; lo += block) obj.gradient_rows(margins, info, got, 3, lo, std::min(n, lo + block));
          // Bytes are compared, not floats. NaN is never equal to itself, so == would reject
          // matching NaN pairs, and it would also accept +0 in place of -0.
          ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(GradientPair)), 0)
              << spec.name() << ", " << n << " rows, blocks of " << block << (w ? ", weighted" : "");
        }
      }
    }
  }
}

// More than one target has three outcomes: some ids are wrapped in MultiTargetObjective, absolute
// error takes the targets on itself, and the others return an error.
TEST(ObjectiveFactory, MultiTargetWrapOrRefusal) {
  for (const auto& spec : every_choice()) {
    for (std::size_t targets : {2u, 3u}) {
      auto built = build_objective(spec, with_targets(targets));
      const auto code = spec.code();
      // Counting every_choice() from zero, these are squared error, pseudo-Huber and the two
      // logistic objectives. An id that gains or loses the wrapper has to change here as well.
      const bool wrapped = code == 0 || code == 2 || code == 6 || code == 7;
      if (wrapped) {
        ASSERT_TRUE(built.has_value()) << spec.name();
        const auto* mt = dynamic_cast<const MultiTargetObjective*>(built->get());
        ASSERT_NE(mt, nullptr) << spec.name();
        // The wrapper gives one output per target and reports the name of the objective inside it.
        EXPECT_EQ(mt->n_outputs(), targets);
        EXPECT_EQ(mt->name(), spec.name());
      } else if (spec.id() == ObjectiveId::AbsoluteError) {
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ((*built)->n_outputs(), targets);
        EXPECT_EQ(dynamic_cast<const MultiTargetObjective*>(built->get()), nullptr);
      } else {
        ASSERT_FALSE(built.has_value()) << spec.name();
        // The expected text is built with the same Error helper, so this covers the reason and the
        // target count. The literal string after the loops pins the full wording independently.
        EXPECT_EQ(built.error().to_string(),
                  Error::invalid_data("labels", text::cat("objective `", spec.name(),
                                                          "` supports one target per row, got ", targets))
                      .to_string());
      }
    }
  }
  auto refused = build_objective(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogitraw, 1.0),
                                 with_targets(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "invalid labels: objective `binary:logitraw` supports one target per row, got 2");
}

TEST(ObjectiveFactory, CustomAndStoredChoices) {
  // obj stays in scope for the address comparison. It has 2 outputs and the settings ask for 4
  // targets, yet the factory must hand back the very same object, neither wrapped nor refused.
  const ObjectivePtr obj = a_custom(2);
  auto built = build_objective(ObjectiveSpec::custom(obj), with_targets(4));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->get(), obj.get());
  // A stored name is never built; the factory reports it instead of failing hard.
  auto stored = build_objective(ObjectiveSpec::stored("my:loss"), with_targets(1));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().to_string(), "unknown objective `my:loss`");
}

TEST(ObjectiveFactory, RunSettings) {
  config::TrainingParams params;
  params.objective = ObjectiveSpec::plain(ObjectiveId::CountPoisson);
  // No step limit has been set on params yet, so the objective's own default applies, which is 0.7
  // for Poisson.
  EXPECT_EQ(settings_from_params(params, 1).max_delta_step, 0.7);
  auto poisson = build_objective_from_params(params, 1);
  ASSERT_TRUE(poisson.has_value());
  // The f suffix matters, because the objective's limit equals the float nearest 0.7, which
  // differs from the double in the settings. The reference form of dynamic_cast throws if the
  // object has another type.
  EXPECT_EQ(dynamic_cast<const PoissonObjective&>(**poisson).max_delta_step(), 0.7f);
  // Unbounded is not the same as unset: it overrides the Poisson default and appears in the
  // settings as 0.0.
  params.max_delta_step = config::MaxDeltaStep::unbounded();
  EXPECT_EQ(settings_from_params(params, 1).max_delta_step, 0.0);
  params.max_delta_step = config::MaxDeltaStep::bound(2.5);
  EXPECT_EQ(settings_from_params(params, 1).max_delta_step, 2.5);
  params.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0);
  // The same unset value that gave 0.7 for Poisson gives 0.0 for squared error, so the default
  // depends on the objective.
  params.max_delta_step = config::MaxDeltaStep::unset();
  EXPECT_EQ(settings_from_params(params, 1).max_delta_step, 0.0);

  const auto gamma = ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Fisher, std::nullopt);
  ObjectiveSettings s;
  s.seed = 99;
  // With multi-output trees on, the split direction left open in the spec resolves to 0 and the
  // seed reaches the objective.
  s.multi_output_tree = true;
  auto multi = build_objective(gamma, s);
  ASSERT_TRUE(multi.has_value());
  const auto& dm = dynamic_cast<const DistObjective&>(**multi);
  EXPECT_EQ(dm.split_direction(), 0);
  EXPECT_EQ(dm.seed(), 99u);
  // With them off, the direction reads 255 and the seed reads 0, although s.seed is still 99.
  s.multi_output_tree = false;
  auto single = build_objective(gamma, s);
  ASSERT_TRUE(single.has_value());
  const auto& ds = dynamic_cast<const DistObjective&>(**single);
  EXPECT_EQ(ds.split_direction(), 255);
  EXPECT_EQ(ds.seed(), 0u);
}

TEST(ObjectiveStored, RoundTrips) {
  std::vector<ObjectiveSpec> choices = every_choice();
  // These variants move away from the neutral values. A field lost on saving and refilled with a
  // default on loading would then make the final comparison fail.
  choices.push_back(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 2.5));
  choices.push_back(ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.1, 0.5, 0.9}));
  choices.push_back(ObjectiveSpec::aft(2.0, AftDistribution::Extreme));
  choices.push_back(ObjectiveSpec::distributional(DistFamily::Negbinomial, DistGradient::Natural,
                                                DistSplitDirection::Cyclic));
  choices.push_back(ObjectiveSpec::tweedie(1.2));
  for (const auto& spec : choices) {
    // The step limit is not taken from the spec, so the caller passes it in and it must appear in
    // the record unchanged.
    const StoredObjectiveParams saved = spec.to_saved(0.5);
    EXPECT_EQ(saved.max_delta_step, 0.5);
    // The class count travels beside the record, as its own argument to from_saved. The multiclass
    // specs pass 3, and a spec without a count passes 0.
    const std::uint64_t num_class = spec.num_class().value_or(0);
    auto back = ObjectiveSpec::from_saved(spec.stored_name(), saved, num_class);
    ASSERT_TRUE(back.has_value()) << spec.name() << ": " << back.error().to_string();
    EXPECT_EQ(*back, spec) << spec.name();
  }
}

// The field holds the family's code, 2 for gamma and 3 for Poisson, or 255 when the objective has
// no family.
TEST(ObjectiveStored, DistributionField) {
  EXPECT_EQ(ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Fisher, std::nullopt).to_saved(0).distribution,
            2);
  EXPECT_EQ(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0).to_saved(0).distribution, 255);
  // A spec that holds just a name still gets its family code from that name. Comparing with a
  // default record changed in two fields shows that nothing else was filled in.
  const StoredObjectiveParams stored = ObjectiveSpec::stored("dist:poisson").to_saved(0.25);
  EXPECT_EQ(stored.distribution, 3);
  StoredObjectiveParams defaults;
  defaults.distribution = 3;
  defaults.max_delta_step = 0.25;
  EXPECT_EQ(stored, defaults);
  // A split direction not given is written as 0 and read back as not given.
  EXPECT_EQ(ObjectiveSpec::distributional(DistFamily::Normal, DistGradient::Fisher, std::nullopt)
                .to_saved(0)
                .dist_split_direction,
            0);
}

TEST(ObjectiveStored, FromSavedRefusalsAndUnknownNames) {
  StoredObjectiveParams p;
  // The name and the code both state the family and must agree. Code 2 under a name without a
  // family is refused, and so is 255 under "dist:gamma".
  p.distribution = 2;
  auto mismatch = ObjectiveSpec::from_saved("reg:squarederror", p, 0);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "model format error: objective parameters name distribution 2 for objective `reg:squarederror`");
  p.distribution = 255;
  auto missing_family = ObjectiveSpec::from_saved("dist:gamma", p, 0);
  ASSERT_FALSE(missing_family.has_value());
  EXPECT_EQ(missing_family.error().to_string(),
            "model format error: objective parameters name distribution 255 for objective `dist:gamma`");

  // An unrecognised name is no error on loading: it comes back as a stored spec with its text
  // intact, space included. Building such a spec is what fails, as CustomAndStoredChoices shows.
  auto unknown = ObjectiveSpec::from_saved("my:own objective", p, 0);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, ObjectiveSpec::stored("my:own objective"));

  StoredObjectiveParams bad_slope;
  bad_slope.huber_slope = 0.0;
  // A slope of 0 does not pass validation. rfind with position 0 can match only at the start, so
  // the check fixes the prefix and leaves the detail after it free.
  auto invalid = ObjectiveSpec::from_saved("reg:pseudohubererror", bad_slope, 0);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string().rfind("model format error: invalid objective parameters: ", 0), 0u)
      << invalid.error().to_string();

  StoredObjectiveParams bad_code;
  bad_code.aft_loss_distribution = 7;
  auto code = ObjectiveSpec::from_saved("survival:aft", bad_code, 0);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().to_string().rfind("model format error: invalid objective parameters: ", 0), 0u);
}

TEST(ObjectiveStored, PartialRecordCompletesWithDefaults) {
  PartialStoredObjectiveParams partial;
  // Fields that were not set take the values of a default-constructed record, while the two set
  // below must survive completion.
  EXPECT_EQ(partial.complete(), StoredObjectiveParams{});
  partial.huber_slope = 2.0;
  partial.distribution = 1;
  StoredObjectiveParams want;
  want.huber_slope = 2.0;
  want.distribution = 1;
  EXPECT_EQ(partial.complete(), want);
}

TEST(ObjectiveStored, ForModelKeepsOnlyTheCustomName) {
  // A custom objective carries a callable, which cannot be written to a model, so for_model()
  // reduces it to a stored spec. The built-in choice below comes back unchanged, weight included.
  const auto custom = ObjectiveSpec::custom(a_custom(1));
  EXPECT_EQ(custom.for_model(), ObjectiveSpec::stored("custom"));
  EXPECT_EQ(custom.stored_name(), "custom");
  const auto se = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 3.0);
  EXPECT_EQ(se.for_model(), se);
  EXPECT_EQ(ObjectiveSpec::stored("anything at all").stored_name(), "anything at all");
  EXPECT_EQ(ObjectiveSpec::distributional(DistFamily::Negbinomial, DistGradient::Fisher, std::nullopt).stored_name(),
            "dist:negbinomial");
}

TEST(ObjectiveStored, ModelOutputs) {
  struct Case {
    ObjectiveSpec spec;
    std::uint64_t num_class;
    std::size_t n_targets, n_outputs;
    std::string expected;  // empty: accepted
  };
  // The second, third and last cases are accepted. Squared error with 2 targets gives 2 outputs,
  // and softprob with 1 target gives one output for each of its 3 classes. The stored name passes
  // although its 9, 5 and 7 do not fit together.
  const Case cases[] = {
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0, 1, 2,
       "model format error: objective `reg:squarederror` has 1 outputs but the model stores 2"},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 0, 2, 2, ""},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 3, 1, 3, ""},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::RegLogistic, 1.0), 2, 1, 1,
       "model format error: num_class 2 applies only to multiclass objectives, not `reg:logistic`"},
      {ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 0, 2, 2,
       "model format error: objective `reg:squaredlogerror` cannot be rebuilt from the stored configuration: "
       "invalid labels: objective `reg:squaredlogerror` supports one target per row, got 2"},
      {ObjectiveSpec::stored("whatever"), 9, 5, 7, ""},
  };
  for (const auto& c : cases) {
    auto st = c.spec.model_outputs(0.0, c.num_class, c.n_targets, c.n_outputs);
    // Success is mapped to the empty string, so accepted and refused cases share one comparison,
    // and error() is read on failure alone.
    EXPECT_EQ(st ? std::string() : st.error().to_string(), c.expected) << c.spec.name();
  }
}

TEST(ObjectiveOutputTransform, KindsAndArgmax) {
  EXPECT_EQ(OutputTransform::build(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3), 1, 0).kind(),
            OutputTransform::Kind::Argmax);
  EXPECT_EQ(OutputTransform::build(ObjectiveSpec::stored("x"), 1, 0).kind(), OutputTransform::Kind::Identity);
  EXPECT_EQ(OutputTransform::build(ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 3, 0).kind(),
            OutputTransform::Kind::Identity);
  EXPECT_EQ(OutputTransform::build(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 1, 0).kind(),
            OutputTransform::Kind::Elementwise);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four rows of three. The tie in {1, 3, 3} goes to the lower index 1. In {nan, 5, 0} the leading
  // NaN keeps index 0, while the trailing NaN in {2, 9, nan} does not displace index 1. The last
  // row gives 0.
  std::vector<float> rows{1, 3, 3, nan, 5, 0, 2, 9, nan, 1, 0, 0};
  const OutputTransform am = OutputTransform::argmax();
  // The return value is the new width per row. Class indices are packed at the front of the same
  // buffer, so only its first four elements are compared.
  EXPECT_EQ(am.apply(rows, 3), 1u);
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 4), (std::vector<float>{1, 0, 1, 0}));
  std::vector<float> nan_first{nan, 5};
  EXPECT_EQ(am.apply(nan_first, 2), 1u);
  EXPECT_EQ(nan_first[0], 0.0f);
  // At width 1 these are two rows with a single candidate each, so both become class 0 whatever
  // their sign.
  std::vector<float> single{4, -2};
  am.apply(single, 1);
  EXPECT_EQ(single, (std::vector<float>{0, 0}));
}

TEST(ObjectiveOutputTransform, ElementwiseSameAtAnyWorkerCount) {
  const OutputTransform t =
      OutputTransform::build(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 2, 0);
  ASSERT_EQ(t.kind(), OutputTransform::Kind::Elementwise);
  const std::size_t n = 50001 * 2;
  auto out = tarnvelde::testing::expect_same_at_1_and_8([&] {
    // The buffer is filled inside the lambda because apply overwrites it; reusing one would
    // transform values that had been transformed already. The inputs run from -4.0 to 4.0 in steps
    // of 0.2.
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 41) / 5.0f - 4.0f;
    EXPECT_EQ(t.apply(v, 2), 2u);
    return v;
  });
  // The first input is -4.0, so the logistic function gives 1 / (1 + e^4), about 0.018. This
  // checks the value itself, which equal results across runs would not.
  EXPECT_NEAR(out[0], 1.0f / (1.0f + std::exp(4.0f)), 1e-6f);
}

}  // namespace
}  // namespace tarnvelde::objective
