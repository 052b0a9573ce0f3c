#include "training/vector_round.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

using config::ParamPair;
using objective::GradientPair;
using testing::error_of;
using testing::model_bytes;
using testing::params_of;
using testing::train_with;

TEST(VectorRoundSplitGradient, ShapeAndMonotoneChecks) {
  const config::TrainingParams plain = params_of({});
  const config::TrainingParams monotone = params_of({{"monotone_constraints", "(0,1)"}});
  const std::string length_what = "split gradient length (n_rows * split n_targets)";
  struct Case {
    const char* name;
    std::size_t pairs;
    std::size_t targets;
    std::size_t rows;
    const config::TrainingParams& params;
    std::string want;
  };
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
  const Case cases[] = {
      {"two targets", 8, 2, 4, plain, "<ok>"},
      {"no targets", 0, 0, 4, plain, Error::dimension_mismatch(length_what, 4, 0).to_string()},
      {"short", 7, 2, 4, plain, Error::dimension_mismatch(length_what, 8, 7).to_string()},
      {"overflowing product", 4, 2, huge,
       plain, Error::dimension_mismatch(length_what, std::numeric_limits<std::size_t>::max(), 4).to_string()},
      {"monotone", 8, 2, 4, monotone,
       Error::invalid_parameter("monotone_constraints",
                                "monotone constraints are not supported with reduced split gradients")
           .to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const objective::SplitGradient split{std::vector<GradientPair>(c.pairs, GradientPair{1.0f, 1.0f}), c.targets};
    EXPECT_EQ(error_of(check_split_gradient(split, c.rows, c.params)), c.want);
  }
}

TEST(VectorRoundSplitGradient, SampledLeafPairsAreRescaledExactPairs) {
  // 4 rows x 2 outputs; rows 1 and 3 kept, row 3 at ratio 0.25; a third
  // row without a ratio is left out.
  std::vector<GradientPair> exact(8);
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = {static_cast<float>(i) + 0.1f, 0.3f};
  const std::vector<std::uint32_t> rows{1, 3, 2};
  const std::vector<float> ratios{1.5f, 0.3f};
  const std::vector<GradientPair> out = sampled_leaf_gradients(exact, 2, rows, ratios);
  ASSERT_EQ(out.size(), 8u);
  const float inv = 1.0f / 0.3f;
  const std::vector<GradientPair> want{{0, 0},
                                       {0, 0},
                                       exact[2],
                                       exact[3],
                                       {0, 0},
                                       {0, 0},
                                       {exact[6].grad * inv, exact[6].hess * inv},
                                       {exact[7].grad * inv, exact[7].hess * inv}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].grad, want[i].grad);
    EXPECT_EQ(out[i].hess, want[i].hess);
  }
}

// n rows of `cols` features in [0, 1) with `targets` labels per row, each a
// different function of the features.
data::DMatrix multi_target_set(std::size_t n, std::size_t cols, std::size_t targets, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> x(n * cols);
  std::vector<float> y(n * targets);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < cols; ++c) x[r * cols + c] = static_cast<float>(g.next_f64());
    const float* row = x.data() + r * cols;
    for (std::size_t k = 0; k < targets; ++k) {
      const float a = row[k % cols], b = row[(k + 1) % cols];
      y[r * targets + k] = (k % 2 == 0 ? 2.0f * a - b : a * b + (b > 0.5f ? 1.0f : 0.0f)) +
                           0.05f * static_cast<float>(g.next_f64());
    }
  }
  auto m = data::DMatrix::from_dense(x, n, cols, std::nanf(""));
  EXPECT_TRUE(m.has_value());
  auto labelled = data::DMatrix::set_labels(std::move(*m), y, targets);
  EXPECT_TRUE(labelled.has_value()) << tarnvelde::testing::error_text(labelled);
  return std::move(*labelled);
}

std::vector<ParamPair> vector_pairs(std::vector<ParamPair> extra = {}) {
  std::vector<ParamPair> p{{"multi_strategy", "multi_output_tree"}, {"tree_method", "hist"}, {"max_depth", 4},
                           {"seed", 11}};
  for (auto& e : extra) p.push_back(std::move(e));
  return p;
}

TEST(VectorRoundEndToEnd, TreesHoldScaledLeafVectors) {
  const data::DMatrix d = multi_target_set(600, 4, 3, 1);
  auto full = train_with(vector_pairs({{"eta", 1.0}}), d, 1, 1);
  auto half = train_with(vector_pairs({{"eta", 0.5}, {"num_parallel_tree", 2}}), d, 1, 1);
  ASSERT_TRUE(full.has_value()) << error_of(full);
  ASSERT_TRUE(half.has_value()) << error_of(half);
  ASSERT_EQ(full->model.trees().size(), 1u);
  ASSERT_EQ(half->model.trees().size(), 2u);  // one vector-leaf tree per parallel index
  const tree::RegTree& a = full->model.trees()[0];
  const tree::RegTree& b = half->model.trees()[0];
  ASSERT_EQ(a.size_leaf_vector, 3u);
  ASSERT_GT(a.nodes.size(), 1u);
  // Both parallel trees see every row at round 0: the same tree, with leaves
  // multiplied by f32(0.5) / f32(2) in f32; split nodes keep zero vectors.
  ASSERT_EQ(b.nodes.size(), a.nodes.size());
  ASSERT_EQ(b.leaf_vectors.size(), a.leaf_vectors.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(b.nodes[i].split_feature, a.nodes[i].split_feature);
    for (std::size_t k = 0; k < 3; ++k) {
      const float va = a.leaf_vectors[i * 3 + k];
      EXPECT_EQ(b.leaf_vectors[i * 3 + k], va * 0.25f);
      if (!a.nodes[i].is_leaf()) {
        EXPECT_EQ(va, 0.0f);
      }
    }
  }
}

TEST(VectorRoundEndToEnd, MarginsKeptByTheLoopMatchTheModel) {
  // 20,000 rows take the parallel leaf-row margin update. Two rounds in one
  // run must equal one round continued by a second run, whose margins come
  // from walking the saved tree; and the run gives the same bits at 1 and 4
  // threads.
  const data::DMatrix d = multi_target_set(20000, 5, 3, 2);
  auto two = train_with(vector_pairs(), d, 2, 4);
  auto serial = train_with(vector_pairs(), d, 2, 1);
  auto first = train_with(vector_pairs(), d, 1, 4);
  ASSERT_TRUE(two.has_value() && serial.has_value() && first.has_value()) << error_of(two);
  auto continued = train_with(vector_pairs(), d, 1, 4, &first->model);
  ASSERT_TRUE(continued.has_value()) << error_of(continued);
  EXPECT_EQ(model_bytes(two->model), model_bytes(serial->model));
  EXPECT_EQ(model_bytes(two->model), model_bytes(continued->model));
}

TEST(VectorRoundEndToEnd, RoundOptionsKeepTheMarginsInStep) {
  // Row samples, gradient sampling and DART drops each take their own
  // margin path; a model continued from round one must match the two-round
  // run whenever the run's own margins were right.
  const data::DMatrix d = multi_target_set(800, 4, 2, 3);
  const std::vector<std::vector<ParamPair>> options{
      {{"subsample", 0.6}, {"num_parallel_tree", 2}},
      {{"sampling_method", "gradient_based"}, {"subsample", 0.4}},
      {{"grow_policy", "lossguide"}, {"max_leaves", 5}},
  };
  for (const auto& extra : options) {
    SCOPED_TRACE(extra.front().first);
    auto two = train_with(vector_pairs(extra), d, 2, 2);
    auto first = train_with(vector_pairs(extra), d, 1, 2);
    ASSERT_TRUE(two.has_value() && first.has_value()) << error_of(two);
    auto continued = train_with(vector_pairs(extra), d, 1, 2, &first->model);
    ASSERT_TRUE(continued.has_value()) << error_of(continued);
    EXPECT_EQ(model_bytes(two->model), model_bytes(continued->model));
  }
}

}  // namespace
}  // namespace tarnvelde::training
