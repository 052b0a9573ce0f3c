// A small fit and its sampling: determinism, shapes, the per-sample
// streams, refusals and divergence.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diffusion/model.hpp"
#include "model/model_fixtures.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

using testing::error_text;

// 120 rows, 3 features, 2 outputs.
data::DMatrix small_data(std::size_t n = 120) {
  // The fixed seed gives the same rows on each call, and draws are made row by row, so
  // `small_data(79)` holds the first 79 rows of the default 120.
  rng::Rng g = rng::Rng::seed_from_u64(5);
  std::vector<float> x(n * 3);
  std::vector<float> y(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) x[i * 3 + c] = static_cast<float>(g.next_f64() * 2 - 1);
    y[i * 2] = x[i * 3] * 2.0f + static_cast<float>(g.next_f64());
    y[i * 2 + 1] = x[i * 3 + 1] - x[i * 3 + 2] + static_cast<float>(g.next_f64() * 0.5);
  }
  auto m = data::DMatrix::from_vec(std::move(x), n, 3);
  // `y` is flat, two labels to a row: row 5 has its labels at 10 and 11. The matrix is moved
  // through the call and handed back inside a result.
  auto l = data::DMatrix::set_labels(std::move(*m), y, 2);
  return std::move(*l);
}

// Shrinks a named preset until a fit is quick. The lookup is dereferenced unchecked, so the name
// must be a known preset.
DiffusionParams small_params(const char* preset) {
  DiffusionParams p = *DiffusionParams::preset(preset);
  p.n_repeats = 3;
  p.num_boost_round = 8;
  p.training.max_leaves = 7;
  p.training.min_child_weight = 2;
  // Not every preset has a residualizer; "treeffuser" comes without one, so the optional has to be
  // tested before it is written through.
  if (p.residualizer) p.residualizer->num_boost_round = 4;
  // The second value is the held-out fraction: 0.2 of 120 rows is 24, which leaves 96 to train on.
  p.early_stopping = EarlyStopping{3, 0.2};
  // The sampling test leans on this 4: `nullopt`, 0 and an explicit 4 must then all give the same
  // samples.
  p.n_steps = 4;
  return p;
}

TEST(DiffusionFit, DeterministicAcrossSeedsAndPools) {
  const data::DMatrix data = small_data();
  for (const char* preset : {"default", "treeffuser", "flow_matching"}) {
    const DiffusionParams p = small_params(preset);
    // Models are compared through their JSON text. The lambda returns a string, so it can't use
    // `ASSERT_TRUE`, which returns void; a failed fit is recorded and yields an empty string
    // instead.
    const std::string a = testing::expect_same_at_1_and_8([&]() -> std::string {
      auto m = DiffusionModel::fit(p, data);
      EXPECT_TRUE(m) << m.error().to_string();
      return m ? m->to_json() : std::string();
    });
    // The seed is the one thing changed, so a difference between the two JSON texts stems from it.
    // This needs presets whose own seed is not 1.
    DiffusionParams other = p;
    other.seed = 1;
    auto b = DiffusionModel::fit(other, data);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_NE(a, b->to_json()) << preset;
    // The name is wrapped in `std::string` because comparing two `const char*` would compare
    // addresses, not text.
    EXPECT_EQ(b->residualizer.has_value(), std::string(preset) != "treeffuser");
    EXPECT_EQ(b->regressor.n_outputs, 2u);
  }
}

TEST(DiffusionFit, Refusals) {
  const data::DMatrix data = small_data();
  DiffusionParams p = small_params("treeffuser");
  auto unlabelled = data::DMatrix::from_vec(std::vector<float>(6, 1.0f), 2, 3);
  EXPECT_EQ(error_text(DiffusionModel::fit(p, *unlabelled)),
            "invalid labels: fitting a diffusion model needs labels");
  // This matrix has two faults, a margin and no labels. The expected message names the margin,
  // which pins that check ahead of the one for labels.
  auto margins = data::DMatrix::set_base_margin(*unlabelled, std::vector<float>{0, 0});
  EXPECT_EQ(error_text(DiffusionModel::fit(p, *margins)),
            "invalid base_margin: diffusion models do not support base margins");
  auto one = data::DMatrix::set_labels(*data::DMatrix::from_vec({1, 2, 3}, 1, 3), std::vector<float>{1}, 1);
  EXPECT_EQ(error_text(DiffusionModel::fit(p, *one)), "invalid data: fitting a diffusion model needs at least 2 rows");
  // 0.9 of 2 rows is 1.8, which the message reports as 2 held out, so no training row is left.
  p.early_stopping = EarlyStopping{3, 0.9};
  auto two = data::DMatrix::set_labels(*data::DMatrix::from_vec({1, 2, 3, 4, 5, 6}, 2, 3), std::vector<float>{1, 2}, 1);
  EXPECT_EQ(error_text(DiffusionModel::fit(p, *two)),
            "invalid data: `early_stopping.eval_fraction` holds out 2 of 2 rows, leaving none to train on");
  // 79 is one row under the limit. The "default" preset is used because it has a residualizer,
  // which is what sets this minimum.
  DiffusionParams r = small_params("default");
  EXPECT_EQ(error_text(DiffusionModel::fit(r, small_data(79))),
            "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to `None`");
}

TEST(DiffusionSample, ShapeStreamsAndRefusals) {
  const data::DMatrix data = small_data();
  for (const char* preset : {"default", "flow_matching"}) {
    auto m = DiffusionModel::fit(small_params(preset), data);
    ASSERT_TRUE(m) << m.error().to_string();
    auto rows = data.select_rows(std::vector<std::uint64_t>{3, 7, 11});
    ASSERT_TRUE(rows);
    auto few = m->sample(*rows, 3, 42, std::nullopt);
    ASSERT_TRUE(few) << few.error().to_string();
    EXPECT_EQ(few->size(), 3u * 3u * 2u);
    auto more = m->sample(*rows, 5, 42, 0);  // 0: the model's steps
    ASSERT_TRUE(more);
    // Values lie by row, then sample, then output. For r=1, s=2, k=1 that is index 11 with 3
    // samples per row and 15 with 5. Equality means a sample depends on its row and its number,
    // not on how many were asked for.
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t k = 0; k < 2; ++k)
          EXPECT_EQ((*few)[(r * 3 + s) * 2 + k], (*more)[(r * 5 + s) * 2 + k]) << preset << r << s << k;
    auto again = testing::expect_same_at_1_and_8([&] { return *m->sample(*rows, 3, 42, 4); });
    EXPECT_EQ(again, *few);
    auto other_seed = m->sample(*rows, 3, 43, std::nullopt);
    EXPECT_NE(*other_seed, *few);
    for (const float v : *few) EXPECT_TRUE(std::isfinite(v));
  }
  auto m = DiffusionModel::fit(small_params("treeffuser"), data);
  ASSERT_TRUE(m);
  EXPECT_EQ(error_text(m->sample(data, 0, 1, std::nullopt)), "invalid parameter `n_samples`: must be at least 1");
  auto narrow = data::DMatrix::from_vec({1, 2}, 1, 2);
  EXPECT_EQ(error_text(m->sample(*narrow, 1, 1, std::nullopt)),
            "dimension mismatch: sampling feature count (expected 3, got 2)");
  auto with_margin = data::DMatrix::set_base_margin(*data::DMatrix::from_vec({1, 2, 3}, 1, 3), std::vector<float>{0});
  EXPECT_EQ(error_text(m->sample(*with_margin, 1, 1, std::nullopt)),
            "invalid base_margin: diffusion models do not support base margins");
  // The count is 2^63 - 1, so multiplying by 120 rows already passes 64 bits. The product has to
  // be checked before it can size the output.
  EXPECT_EQ(error_text(m->sample(data, ~std::uint64_t{0} / 2, 1, std::nullopt)),
            "invalid parameter `n_samples`: rows × samples × outputs overflows usize");
}

// Each stump value is a finite float, but 6e38 is above the float maximum of about 3.4e38, so the
// overflow arises in the sum.
TEST(DiffusionSample, HugeVelocitiesDiverge) {
  // Two stumps of +-3e38 add up to an infinite velocity on either side.
  model::BoostedModel regressor = testing::scalar_model(0, 1);
  regressor.n_features = 3;  // 1 state, 1 feature, time
  regressor.set_trees({testing::stump(3e38f), testing::stump(3e38f)});
  for (const FlowSolver solver : {FlowSolver::Euler, FlowSolver::Heun}) {
    DiffusionModel m{regressor, FlowMatchingConfig{{}, {}, solver}, {0.0}, {1.0}, std::nullopt, 2, 1, 1};
    // The model passes its own check, so the refusal below comes from the values met while
    // sampling, not from a malformed model.
    ASSERT_TRUE(m.check());
    auto x = data::DMatrix::from_vec({0.5f}, 1, 1);
    EXPECT_EQ(error_text(m.sample(*x, 2, 0, std::nullopt)),
              "invalid parameter `n_steps`: sampling diverged to non-finite values; use more steps");
  }
}

}  // namespace
}  // namespace tarnvelde::diffusion

namespace tarnvelde::diffusion {
namespace {

// With early stopping the regressor keeps its patience rounds; sampling
// predicts with the best iteration's trees only.
TEST(DiffusionSample, UsesTheBestIteration) {
  model::BoostedModel regressor = testing::scalar_model(0, 1);
  regressor.n_features = 3;
  // With `best_iteration` 0 just the 0.25 stump counts and sampling stays finite. The two large
  // stumps would overflow as soon as both were added.
  regressor.set_trees({testing::stump(0.25f), testing::stump(3e38f), testing::stump(3e38f)});
  regressor.best_iteration = 0;
  DiffusionModel m{regressor, FlowMatchingConfig{}, {0.0}, {1.0}, std::nullopt, 2, 1, 1};
  auto x = data::DMatrix::from_vec({0.5f}, 1, 1);
  auto best = m.sample(*x, 3, 0, std::nullopt);
  ASSERT_TRUE(best) << best.error().to_string();
  // The same model without a best iteration uses all three stumps and diverges, which shows that
  // the success above came from leaving the later trees out.
  m.regressor.best_iteration.reset();
  EXPECT_EQ(error_text(m.sample(*x, 3, 0, std::nullopt)),
            "invalid parameter `n_steps`: sampling diverged to non-finite values; use more steps");
}

}  // namespace
}  // namespace tarnvelde::diffusion
